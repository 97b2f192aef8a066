// A PipeWire tap's plans over plain graphs: the port pairs it links and forgets, the mix-down
// volume, how the mute sink joins the outputs, and which streams it holds and when. No daemon:
// graphs and states are built by hand, each case a change to one steady tap.
#include "earshot/pipewire/tap_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "earshot/object_ids.h"

namespace earshot::pipewire {

std::ostream& operator<<(std::ostream& os, const PortLink& link) {
  return os << link.outputNode << ":" << link.outputPort << "->" << link.inputNode << ":"
            << link.inputPort;
}
namespace {

const std::string kHole = "quillmere.mute.x";

// Writes, records and restores as text: "40 target.object=Spa:Id:other"; "40=" for none.
std::string text(const Target& target) {
  return target.value.empty() ? "" : target.type + ":" + target.value;
}
std::vector<std::string> texts(const std::vector<std::pair<std::uint32_t, MetadataWrite>>& writes) {
  std::vector<std::string> out;
  for (const auto& [stream, write] : writes) {
    out.push_back(std::to_string(stream) + " " + write.key + "=" + text(write.value));
  }
  return out;
}
template <typename Targets>
std::vector<std::string> texts(const Targets& targets) {
  std::vector<std::string> out;
  for (const auto& [stream, target] : targets) {
    out.push_back(std::to_string(stream) + "=" + text(target));
  }
  return out;
}
using Texts = std::vector<std::string>;
const AudioObjectID kProcess = kProcessByPid | 1234;

// Nodes: 10 the speakers, 11 other, 20 the tap, 21 its hole, 22 a capture device's output,
// 40 the process's stream, 41 another process's. Ports are the node's number and a digit.
class TapPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = {};
    state = {};
    graph.clients[3].props = {{"pipewire.sec.pid", "50"}, {"application.name", "pipewire"}};
    graph.clients[5].props = {{"pipewire.sec.pid", "1234"}, {"application.name", "player"}};
    graph.clients[6].props = {{"pipewire.sec.pid", "999"}, {"application.name", "other"}};
    graph.clients[8].props = {{"pipewire.sec.pid", "60"}, {"application.name", kClientName}};
    node(10, kSinkClass, 3, "speakers");
    stereo(10, 100, false);
    stereo(10, 102, true);
    node(11, kSinkClass, 3, "other");
    stereo(11, 110, false);
    node(20, kVirtualSourceClass, 8, "quillmere.tap.x");
    stereo(20, 200, false);
    stereo(20, 202, true);
    node(21, kSinkClass, 8, kHole);
    stereo(21, 210, false);
    stereo(21, 212, true);
    node(22, kSinkClass, 8, "Quillmere Input 1A2B3C4D");
    stereo(22, 220, false);
    node(40, kStreamClass, 5, "player");
    stereo(40, 400, true);
    graph.links[900] = {40, 400, 10, 100};
    graph.links[901] = {40, 401, 10, 101};
    graph.metadataGeneration = 1;

    // Linked, joined into the speakers, muted, at unity.
    state.process = kProcess;
    state.node = 20;
    state.hole = 21;
    state.holeName = kHole;
    state.links = {{{400, 200}, false}, {{401, 201}, false}};
    state.metadataGeneration = 1;
    state.holeMuted = true;
    state.intoHole = true;
    state.outputs = {10};
  }
  void node(std::uint32_t id, const char* mediaClass, std::uint32_t client,
            const std::string& name) {
    graph.nodes[id].props = {
        {"media.class", mediaClass}, {"client.id", std::to_string(client)}, {"node.name", name}};
  }
  // FL and FR ports `first` and `first` + 1.
  void stereo(std::uint32_t owner, std::uint32_t first, bool output) {
    graph.ports[first] = {owner, output, false, "FL"};
    graph.ports[first + 1] = {owner, output, false, "FR"};
  }
  void ports(std::uint32_t owner, std::uint32_t first, const std::vector<std::string>& channels) {
    std::erase_if(graph.ports, [&](const auto& entry) {
      return entry.second.node == owner && entry.second.output;
    });
    for (std::size_t i = 0; i < channels.size(); ++i) {
      graph.ports[first + i] = {owner, true, false, channels[i]};
    }
  }
  void dropPorts(std::uint32_t owner, bool output) {
    std::erase_if(graph.ports, [&](const auto& entry) {
      return entry.second.node == owner && entry.second.output == output;
    });
  }
  // The stream linked into `sink` instead of the speakers.
  void playsInto(std::uint32_t sink, std::uint32_t firstPort) {
    graph.links[900] = {40, 400, sink, firstPort};
    graph.links[901] = {40, 401, sink, firstPort + 1};
  }
  TapPlan plan() {
    const auto made = planTap(graph, state, check);
    EXPECT_TRUE(made.has_value());
    return made.value_or(TapPlan{});
  }

  Graph graph;
  TapState state;
  ClaimCheck check = [](const ProcessClaim&) -> std::optional<std::uint32_t> {
    return std::nullopt;
  };
};

using Change = std::function<void(Graph&, TapState&)>;

TEST_F(TapPlanTest, EveryOutputPortFeedsItsSidesOnceAndTheSumIsScaledToFullScale) {
  const auto fiveOne = std::vector<std::string>{"FL", "FR", "FC", "LFE", "SL", "SR"};
  struct Case {
    const char* what;
    Change change;
    std::vector<PortLink> links;
    std::vector<PortPair> forget;
    std::optional<float> volume;
  } cases[] = {
      {"linked already", [](Graph&, TapState&) {}, {}, {}, std::nullopt},
      {"a new stream",
       [](Graph&, TapState& s) { s.links.clear(); },
       {{40, 400, 20, 200}, {40, 401, 20, 201}},
       {},
       std::nullopt},
      // Another's link between the same ports is not made twice.
      {"linked in the graph",
       [](Graph& g, TapState& s) {
         s.links.clear();
         g.links[902] = {40, 400, 20, 200};
       },
       {{40, 401, 20, 201}},
       {},
       std::nullopt},
      {"refused: made again",
       [](Graph&, TapState& s) {
         s.links[{400, 200}] = true;
       },
       {{40, 400, 20, 200}},
       {{400, 200}},
       std::nullopt},
      {"its port went",
       [](Graph&, TapState& s) {
         s.links[{499, 200}] = false;
       },
       {},
       {{499, 200}},
       std::nullopt},
      {"mono into both sides",
       [this](Graph&, TapState& s) {
         s.links.clear();
         ports(40, 400, {"MONO"});
       },
       {{40, 400, 20, 200}, {40, 400, 20, 201}},
       {},
       std::nullopt},
      // FL, FC and SL sum on the left: a third each; LFE feeds neither side.
      {"5.1 ports",
       [&](Graph&, TapState& s) {
         s.links.clear();
         ports(40, 400, fiveOne);
       },
       {{40, 400, 20, 200},
        {40, 401, 20, 201},
        {40, 402, 20, 200},
        {40, 402, 20, 201},
        {40, 404, 20, 200},
        {40, 405, 20, 201}},
       {},
       1.0f / 3},
      // The stream's node mixed 5.1 down to its two ports already, at unity per channel.
      {"5.1 format on stereo ports",
       [&](Graph& g, TapState&) { g.nodes[40].channels = fiveOne; },
       {},
       {},
       1.0f / 3},
      {"scaled already",
       [&](Graph& g, TapState& s) {
         g.nodes[40].channels = fiveOne;
         s.volume = 1.0f / 3;
       },
       {},
       {},
       std::nullopt},
      {"back to stereo", [](Graph&, TapState& s) { s.volume = 1.0f / 3; }, {}, {}, 1.0f},
      {"another process's stream",
       [&](Graph& g, TapState&) {
         node(41, kStreamClass, 6, "other");
         stereo(41, 410, true);
         g.nodes[41].channels = fiveOne;
       },
       {},
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(graph, state);
    const TapPlan made = plan();
    EXPECT_EQ(made.links, c.links) << c.what;
    EXPECT_EQ(made.forget, c.forget) << c.what;
    EXPECT_EQ(made.volume, c.volume) << c.what;
    EXPECT_EQ(made.streams, std::vector<std::uint32_t>{40}) << c.what;
  }
}

TEST_F(TapPlanTest, TheMixersOwnStreamIsNeitherHeardNorHeld) {
  playsInto(22, 220);
  const TapPlan made = plan();
  EXPECT_TRUE(made.streams.empty());
  EXPECT_EQ(made.mixers, std::vector<std::uint32_t>{40});
  EXPECT_TRUE(made.links.empty());
  // It was linked before it was placed there: those links go.
  EXPECT_EQ(made.forget, (std::vector<PortPair>{{400, 200}, {401, 201}}));
  // This run held it: it goes back, read or not.
  graph.targets[40] = {"", kHole};
  graph.records[40] = Target{};
  state.muted = {{40, {}}};
  const HoldPlan holds = planHolds(graph, state, made, true, true);
  EXPECT_TRUE(holds.hold.empty());
  EXPECT_EQ(texts(holds.writes), (Texts{"40 target.object=", "40 quillmere.origin="}));
  EXPECT_TRUE(holds.muted.empty());
}

TEST_F(TapPlanTest, NothingIsPlannedUntilTheTapsPortsAreThere) {
  dropPorts(20, false);
  EXPECT_FALSE(planTap(graph, state, check).has_value());
  SetUp();
  state.node = 0;  // not bound yet
  EXPECT_FALSE(planTap(graph, state, check).has_value());
}

TEST_F(TapPlanTest, TheHoleIsMutedThenJoinedIntoEveryOutputOnceItsPortsAreThere) {
  struct Case {
    const char* what;
    Change change;
    bool muteHole;
    bool linkIntoHole;
    std::vector<std::uint32_t> join;
    std::vector<std::uint32_t> gone;
  } cases[] = {
      {"joined already", [](Graph&, TapState&) {}, false, false, {}, {}},
      {"a new tap",
       [](Graph&, TapState& s) {
         s.holeMuted = false;
         s.intoHole = false;
         s.outputs.clear();
       },
       true,
       true,
       {10},
       {}},
      // Before the session manager configured the hole, nothing of it is touched.
      {"the hole's ports not there",
       [this](Graph&, TapState& s) {
         dropPorts(21, true);
         s.holeMuted = false;
         s.intoHole = false;
         s.outputs.clear();
       },
       false,
       false,
       {},
       {}},
      {"the tap's capture ports not there",
       [this](Graph&, TapState& s) {
         dropPorts(20, true);
         s.intoHole = false;
       },
       false,
       false,
       {},
       {}},
      {"a second output",
       [](Graph& g, TapState&) {
         g.links[902] = {40, 400, 11, 110};
       },
       false,
       false,
       {11},
       {}},
      {"an output without ports yet",
       [this](Graph& g, TapState&) {
         g.links[902] = {40, 400, 11, 110};
         dropPorts(11, false);
       },
       false,
       false,
       {},
       {}},
      {"an output that went",
       [](Graph&, TapState& s) { s.outputs.insert(12); },
       false,
       false,
       {},
       {12}},
      // Held in the hole or playing into a capture device: earshot's own sinks are no outputs.
      {"held",
       [this](Graph&, TapState& s) {
         playsInto(21, 210);
         s.outputs.clear();
       },
       false,
       false,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(graph, state);
    const TapPlan made = plan();
    EXPECT_EQ(made.muteHole, c.muteHole) << c.what;
    EXPECT_EQ(made.linkIntoHole, c.linkIntoHole) << c.what;
    EXPECT_EQ(made.outputsToJoin, c.join) << c.what;
    EXPECT_EQ(made.outputsGone, c.gone) << c.what;
  }
}

// On 0.3.65 a native client moved out of its output's graph while it plays can stay silent:
// a stream is held only while the hole plays into every output the process plays on.
TEST_F(TapPlanTest, StreamsAreHeldOnlyWhileReadAndOnceTheHoleIsJoined) {
  const Texts hold = {"40 target.object=:" + kHole, "40 quillmere.origin=Spa:String:JSON:{}"};
  const Texts giveBack = {"40 target.object=", "40 quillmere.origin="};
  const Change held = [](Graph& g, TapState& s) {
    g.targets[40] = {"", kHole};
    g.records[40] = Target{};
    s.muted = {{40, {}}};
  };
  const Change none = [](Graph&, TapState&) {};
  struct Case {
    const char* what;
    Change change;
    bool read;
    std::vector<std::uint32_t> held;
    Texts writes;
    Texts muted;
    std::set<std::uint32_t> returning;
  } cases[] = {
      {"read and joined", none, true, {40}, hold, {"40="}, {}},
      {"read, held already", held, true, {40}, {}, {"40="}, {}},
      {"read, the tap not in the hole",
       [](Graph&, TapState& s) { s.intoHole = false; },
       true,
       {},
       {},
       {},
       {}},
      {"read, the hole in no output",
       [](Graph&, TapState& s) { s.outputs.clear(); },
       true,
       {},
       {},
       {},
       {}},
      {"read, a second output not joined",
       [](Graph& g, TapState&) {
         g.links[902] = {40, 400, 11, 110};
       },
       true,
       {},
       {},
       {},
       {}},
      {"read, the hole's ports not there",
       [this](Graph&, TapState&) { dropPorts(21, true); },
       true,
       {},
       {},
       {},
       {}},
      {"not read", none, false, {}, {}, {}, {}},
      {"no longer read", held, false, {}, giveBack, {}, {40}},
      // Pinned elsewhere before: that target is what goes back.
      {"held from another output",
       [](Graph& g, TapState& s) {
         g.targets[40] = {"", kHole};
         g.records[40] = Target{"Spa:Id", "other"};
         s.muted = {{40, {"Spa:Id", "other"}}};
       },
       false,
       {},
       {"40 target.object=Spa:Id:other", "40 quillmere.origin="},
       {},
       {40}},
      {"a held stream that went",
       [](Graph&, TapState& s) {
         s.muted = {{77, {}}};
       },
       false,
       {},
       {},
       {},
       {}},
      // Given back before: on its output again, or not yet (linked into the hole still).
      {"back on its output",
       [](Graph&, TapState& s) {
         s.returning = {40, 77};
       },
       false,
       {},
       {},
       {},
       {}},
      {"on its way back",
       [this](Graph&, TapState& s) {
         playsInto(21, 210);
         s.returning = {40};
       },
       false,
       {},
       {},
       {},
       {40}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(graph, state);
    const HoldPlan holds = planHolds(graph, state, plan(), c.read, true);
    EXPECT_EQ(holds.hold, c.held) << c.what;
    EXPECT_EQ(texts(holds.writes), c.writes) << c.what;
    EXPECT_EQ(texts(holds.muted), c.muted) << c.what;
    EXPECT_EQ(holds.returning, c.returning) << c.what;
  }
  // Without the metadata nothing is written, and the record stays.
  SetUp();
  held(graph, state);
  const HoldPlan holds = planHolds(graph, state, plan(), false, false);
  EXPECT_TRUE(holds.writes.empty());
  EXPECT_EQ(texts(holds.muted), Texts{"40="});
}

TEST_F(TapPlanTest, ANewMetadataGetsTheTargetsOfTheStreamsThisRunHeld) {
  struct Case {
    const char* what;
    std::uint32_t recordedIn;
    Target origin;
    std::optional<Target> now;  // the stream's target.object in the graph's metadata
    Texts restore;
  } cases[] = {
      {"a new metadata", 1, {"Spa:Id", "other"}, std::nullopt, {"40=Spa:Id:other"}},
      {"the same metadata", 2, {"Spa:Id", "other"}, std::nullopt, {}},
      {"a target there already", 1, {"Spa:Id", "other"}, Target{"", "speakers"}, {}},
      {"it followed the default", 1, {}, std::nullopt, {}},
      {"the first metadata", 0, {"Spa:Id", "other"}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    graph.metadataGeneration = 2;
    state.metadataGeneration = c.recordedIn;
    state.muted = {{40, c.origin}};
    if (c.now) graph.targets[40] = *c.now;
    const TapPlan made = plan();
    EXPECT_EQ(texts(made.restore), c.restore) << c.what;
    EXPECT_EQ(made.metadataGeneration, 2u) << c.what;
  }
}

// The hole and the tap go only once each stream given back is on an output again: the session
// manager moves it by taking its links into the hole away first.
TEST_F(TapPlanTest, TheStreamsGivenBackAreOnTheirOutputsOnceEachIsLinkedIntoANodeNotEarshots) {
  const auto tapLinks = [](Graph& g) {
    g.links[910] = {40, 400, 20, 200};
    g.links[911] = {40, 401, 20, 201};
  };
  struct Case {
    const char* what;
    Change change;
    bool on;
  } cases[] = {
      {"on the speakers", [&](Graph& g, TapState&) { tapLinks(g); }, true},
      {"in the hole still",
       [&](Graph& g, TapState&) {
         tapLinks(g);
         playsInto(21, 210);
       },
       false},
      // Its links into the hole taken away, and none made yet into its output.
      {"between the two",
       [&](Graph& g, TapState&) {
         tapLinks(g);
         g.links.erase(900);
         g.links.erase(901);
       },
       false},
      {"into the hole and its output",
       [&](Graph& g, TapState&) {
         tapLinks(g);
         g.links[912] = {40, 400, 21, 210};
       },
       true},
      {"gone", [](Graph& g, TapState&) { g.nodes.erase(40); }, true},
      // A stream this run never gave back is no business of its end.
      {"not given back",
       [](Graph& g, TapState& s) {
         g.links.clear();
         s.returning.clear();
       },
       true},
  };
  for (const Case& c : cases) {
    SetUp();
    state.returning = {40};
    c.change(graph, state);
    EXPECT_EQ(onOutputs(graph, state), c.on) << c.what;
  }
}

TEST_F(TapPlanTest, AReleaseGivesBackWhatThisRunHoldsAndNothingElse) {
  graph.targets[40] = {"", kHole};
  graph.records[40] = Target{"Spa:Id", "other"};
  // 41 is held by another run's hole, which is there.
  node(41, kStreamClass, 5, "player");
  node(23, kSinkClass, 8, "quillmere.mute.y");
  graph.targets[41] = {"", "quillmere.mute.y"};
  state.muted = {{40, {"Spa:Id", "other"}}, {41, {}}};
  const HoldPlan released = planRelease(graph, state, true);
  EXPECT_EQ(texts(released.writes),
            (Texts{"40 target.object=Spa:Id:other", "40 quillmere.origin="}));
  EXPECT_EQ(released.returning, std::set<std::uint32_t>{40});
  EXPECT_TRUE(planRelease(graph, state, false).writes.empty());
}

}  // namespace
}  // namespace earshot::pipewire
