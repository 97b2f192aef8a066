// The PipeWire graph as earshot reads it: which process a stream belongs to, what is a device,
// and how channels mix down to stereo. No daemon: graphs are built by hand.
#include <gtest/gtest.h>

#include "earshot/object_ids.h"
#include "earshot/pipewire/graph.h"
#include "earshot/pipewire/tap_plan.h"

namespace earshot::pipewire {
namespace {

class GraphTest : public ::testing::Test {
 protected:
  void client(std::uint32_t id, const std::string& pid, const std::string& name = "app") {
    graph.clients[id].props = {{"pipewire.sec.pid", pid}, {"application.name", name}};
  }
  Node& node(std::uint32_t id, const std::string& mediaClass, std::uint32_t client,
             Properties more = {}) {
    Node& n = graph.nodes[id];
    n.props = std::move(more);
    n.props["media.class"] = mediaClass;
    n.props["client.id"] = std::to_string(client);
    return n;
  }
  // A stream that the pulse server made for a client claiming `pid`.
  Node& pulseStream(std::uint32_t id, const std::string& pid, const std::string& binary) {
    return node(id, kStreamClass, 9,
                {{"client.api", "pipewire-pulse"},
                 {"application.process.id", pid},
                 {"application.process.binary", binary},
                 {"application.process.host", "here"},
                 {"application.name", binary + " app"}});
  }
  void port(std::uint32_t id, std::uint32_t owner, bool output, const std::string& channel) {
    graph.ports[id] = {owner, output, false, channel};
  }
  AudioSnapshot snapshot() { return snapshotOf(graph, check); }

  Graph graph;
  // Claims hold for PID 700 running "player" on host "here".
  ClaimCheck check = [](const ProcessClaim& claim) -> std::optional<std::uint32_t> {
    if (claim.pid == "700" && claim.binary == "player" && claim.host == "here") return 700;
    return std::nullopt;
  };
};

TEST_F(GraphTest, StreamsAreGroupedByTheVerifiedPidOrAClaimThatHolds) {
  client(5, "1234");
  client(6, "1234");             // a second connection of the same process
  client(9, "555", "pipewire");  // the pulse server
  node(40, kStreamClass, 5).running = false;
  node(41, kStreamClass, 6).running = true;
  pulseStream(42, "700", "player").running = true;
  pulseStream(43, "1", "sandboxed");  // claims the host's PID 1
  pulseStream(44, "1", "sandboxed");
  pulseStream(45, "700", "impostor");  // names a process that runs another binary
  node(46, kStreamClass, 9, {{"pulse.module.id", "3"}});  // a loopback of the pulse server

  const AudioSnapshot state = snapshot();
  ASSERT_EQ(state.processes.size(), 5u);
  const ProcessInfo& native = state.processes[0];
  EXPECT_EQ(native.id, kProcessByPid | 1234);
  EXPECT_EQ(native.pid, 1234u);
  EXPECT_TRUE(native.runningOutput);  // one of its streams runs
  EXPECT_EQ(state.processes[1].id, kProcessByPid | 700);
  EXPECT_EQ(state.processes[1].name, "");
  // Claims that do not hold: each stream a process of its own, named by its application.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(state.processes[i].id, kProcessByStream | (41 + i)) << i;
    EXPECT_EQ(state.processes[i].pid, state.processes[i].id) << i;
  }
  EXPECT_EQ(state.processes[2].name, "sandboxed app");
  EXPECT_EQ(state.processes[4].name, "impostor app");
}

TEST_F(GraphTest, SinksAndSourcesOtherThanEarshotsOwnAreDevices) {
  client(5, "10", "pipewire");
  client(8, "20", kClientName);  // an earshot run
  node(10, kSinkClass, 5, {{"node.name", "speakers"}, {"node.description", "Speakers"}});
  node(11, kVirtualSourceClass, 5, {{"node.name", "studio"}, {"node.description", "Studio"}});
  node(12, kSourceClass, 5, {{"node.name", "mic"}});
  node(13, kVirtualSourceClass, 8, {{"node.name", "Quillmere Input 1A2B3C4D"}});
  node(14, kSinkClass, 8, {{"node.name", "quillmere.mute.x"}});
  node(15, kStreamClass, 8);  // earshot plays nothing of an app's
  node(16, "Video/Source", 5);
  port(100, 10, true, "FL");  // a sink's monitor ports are no inputs
  port(101, 10, false, "FL");
  port(102, 11, true, "FL");
  port(103, 11, true, "FR");
  port(104, 11, false, "FL");
  port(105, 12, true, "MONO");
  port(106, 13, true, "FL");
  graph.defaultSink = "speakers";

  const AudioSnapshot state = snapshot();
  EXPECT_TRUE(state.processes.empty());
  ASSERT_EQ(state.devices.size(), 3u);
  EXPECT_EQ(state.devices[0].id, kDeviceBase | 10);
  EXPECT_EQ(state.devices[0].uid, "speakers");
  EXPECT_EQ(state.devices[0].name, "Speakers");
  EXPECT_EQ(state.devices[0].inputChannels, 0u);
  EXPECT_EQ(state.devices[1].inputChannels, 2u);
  EXPECT_EQ(state.devices[2].name, "mic");  // no description: the node name
  EXPECT_EQ(state.devices[2].inputChannels, 1u);
  EXPECT_EQ(state.defaultOutput, kDeviceBase | 10);

  graph.defaultSink = "studio";  // names no sink
  EXPECT_EQ(snapshot().defaultOutput, 0u);
}

TEST_F(GraphTest, AStreamIntoACaptureDevicesOutputIsTheMixersOwn) {
  client(5, "10", "pipewire");
  client(8, "20", kClientName);
  node(10, kSinkClass, 5, {{"node.name", "speakers"}, {"object.serial", "70"}});
  node(11, kSinkClass, 8, {{"node.name", "Quillmere Input 1A2B3C4D"}, {"object.serial", "71"}});
  node(12, kSinkClass, 8, {{"node.name", "quillmere.mute.x"}});
  node(13, kVirtualSourceClass, 8, {{"node.name", "quillmere.tap.x"}});
  // (stream, how it is placed, plays into the capture device)
  node(40, kStreamClass, 5, {{"target.object", "Quillmere Input 1A2B3C4D"}});  // asked for it
  node(41, kStreamClass, 5, {{"target.object", "71"}});                        // by serial
  node(42, kStreamClass, 5, {{"target.object", "speakers"}});
  node(43, kStreamClass, 5);  // linked there
  graph.links[90] = {43, 0, 11, 0};
  node(44, kStreamClass, 5);  // linked to the speakers and into a tap
  graph.links[91] = {44, 0, 10, 0};
  graph.links[92] = {44, 0, 13, 0};
  node(45, kStreamClass, 5);  // in a hole
  graph.links[93] = {45, 0, 12, 0};
  graph.targets[45] = {"", "quillmere.mute.x"};
  node(46, kStreamClass, 5, {{"target.object", "Quillmere Input 1A2B3C4D"}});  // moved away
  graph.targets[46] = {"Spa:Id", "speakers"};
  node(47, kStreamClass, 5, {{"target.object", "Quillmere Input 1A2B3C4D"}});  // muted there
  graph.targets[47] = {"", "quillmere.mute.x"};
  const std::map<std::uint32_t, bool> expected = {{40, true},  {41, true},  {42, false},
                                                  {43, true},  {44, false}, {45, false},
                                                  {46, false}, {47, true},  {99, false}};
  for (const auto& [stream, into] : expected) {
    EXPECT_EQ(playsIntoCaptureDevice(graph, stream), into) << stream;
  }
}

TEST(MixDownTest, ChannelsFeedTheirSide) {
  const std::pair<const char*, int> cases[] = {
      {"FL", 1},   {"FR", 2},    {"MONO", 3}, {"FC", 3}, {"LFE", 0}, {"LFE2", 0},
      {"RL", 1},   {"RR", 2},    {"SL", 1},   {"SR", 2}, {"RC", 3},  {"FLC", 1},
      {"FRC", 2},  {"TFL", 1},   {"TRR", 2},  {"TC", 3}, {"BLC", 1}, {"AUX0", 1},
      {"AUX7", 2}, {"AUX12", 1}, {"UNK", 3},  {"", 3},
  };
  for (const auto& [channel, sides] : cases) EXPECT_EQ(sidesOf(channel), sides) << channel;
}

TEST(MixDownTest, MostChannelsOnOneSideBoundTheSum) {
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {
      {{}, 0},
      {{"MONO"}, 1},
      {{"FL", "FR"}, 1},
      {{"FL", "FR", "FC", "LFE", "SL", "SR"}, 3},  // 5.1: FL, FC and SL on the left
      {{"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"}, 4},
      {{"FL", "FLC", "FC", "FR", "FRC", "RC"}, 4},  // FL, FLC and both centres on the left
      {{"FL", "FL"}, 2},
      {{"LFE"}, 0},
  };
  for (const auto& [channels, most] : cases) {
    EXPECT_EQ(mostPerSide(channels), most) << ::testing::PrintToString(channels);
  }
}

}  // namespace
}  // namespace earshot::pipewire
