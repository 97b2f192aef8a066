// Where a captured stream goes back on PipeWire: what a run writes into the `default` metadata
// to hold a stream in its mute sink and to give it back, and what the next run sweeps. No
// daemon: the metadata is plain data.
#include <gtest/gtest.h>

#include "earshot/pipewire/stream_routing.h"

namespace earshot::pipewire {
namespace {

// The name this run's mute sink goes by. In the cases below "quillmere.mute.b" plays a live run's
// sink and "quillmere.mute.c" one whose run has gone.
const std::string kHole = "quillmere.mute.a";
// An empty value means no target. As a recorded origin it is not the same as std::nullopt: kNone
// says the stream was found without a target, std::nullopt says nothing is known.
const Target kNone{};
const Target kPinned{"Spa:Id", "51"};  // a serial, as a move or WirePlumber 0.5 writes it
const Target kByName{"", "other"};
// Compared as text, not as parsed JSON, so a change in spacing or in the order of keys fails the
// cases that use it.
const std::string kPinnedRecord = R"({"target.object":{"type":"Spa:Id","value":"51"}})";
// The same, from a hold that named the stream's home by target.node: it had none.
const std::string kPinnedHomeRecord =
    R"({"target.node":{},"target.object":{"type":"Spa:Id","value":"51"}})";

// A stream's entries: target.object, target.node, earshot's record (with the target.node it
// says the stream had, if it says) and the node ID of the stream's home.
Routing at(const Target& object, const Target& node, std::optional<Target> record,
           std::optional<Target> recordNode = std::nullopt, const std::string& home = "") {
  // The initializer is positional and must follow the order of Routing's fields: object, node,
  // record, recordNode, home.
  return {object, node, std::move(record), std::move(recordNode), home};
}

MetadataWrite put(const char* key, const Target& value) {
  return {key, value};
}
MetadataWrite drop(const char* key) {
  // Removing an entry is a write with an empty target, so drop(key) compares equal to put(key,
  // kNone).
  return {key, {}};
}
MetadataWrite record(const std::string& text) {
  return {kRecordKey, {kRecordType, text}};
}

// Each row is one call of plan() on hand-made entries. For a stream given back, the origin comes
// from the record if there is one, else from what the run remembered, else it is the default.
TEST(StreamRoutingTest, PlansHoldAndGiveBackFromTheRecord) {
  struct Case {
    const char* what;
    // Set by hand instead of through heldBy(), so a new row must keep it in step with the sink
    // name in its routing.
    Held held;
    Routing routing;
    bool hold;
    std::optional<Target> remembered;
    // Compared in order. Where a row touches the record, that write comes last: a give-back cut
    // short before its end leaves the record in place for a later sweep.
    std::vector<MetadataWrite> writes;
    // Where the stream goes back to later, set in the rows where this run ends up holding it.
    // kNone there means back to the default; std::nullopt means this run holds nothing.
    std::optional<Target> origin;
  };
  const Routing followsDefault = at({}, {}, std::nullopt);
  const Routing pinned = at(kPinned, {}, std::nullopt);
  const Routing oursPinned = at({"", kHole}, {}, kPinned);
  // The kNone record makes the give-back drop target.object instead of writing a value into it.
  const Routing oursDefault = at({"", kHole}, {}, kNone);
  // WirePlumber 0.4 places a stream from its memory by target.node, a node ID.
  const Routing oursPlacedByNode = at({"", kHole}, {"Spa:Id", "44"}, kNone);
  // The sink is gone, so its node ID cannot be used to announce target.node anew. The plan passes
  // through "-1" instead, then drops target.object and writes "44" again.
  const Routing goneDefaultByNode = at({"", "quillmere.mute.c"}, {"Spa:Id", "44"}, std::nullopt);
  // "-1" names no node, so there is no placement to announce again and the give-back leaves
  // target.node as it is.
  const Routing oursFollowing = at({"", kHole}, {"Spa:Id", "-1"}, kNone);
  const Routing gonePinned = at({"", "quillmere.mute.c"}, {}, kPinned);
  const Routing goneUnrecorded = at({"", "quillmere.mute.c"}, {}, std::nullopt);
  // Carries a record on purpose: with the holding run alive, neither the target nor the record may
  // be touched, whether this run wants to hold the stream or not.
  const Routing liveOther = at({"", "quillmere.mute.b"}, {}, kPinned);
  const Routing backWithRecord = at(kPinned, {}, kPinned);
  // The record and the remembered target both say "51", but the stream's present target is "other"
  // and no hole. The present target wins, and a new hold records "other".
  const Routing movedWhileHeld = at(kByName, {}, kPinned);
  const std::vector<Case> cases = {
      {"takes a stream that follows the default",
       Held::kNo,
       followsDefault,
       true,
       std::nullopt,
       {put(kTargetObjectKey, {"", kHole}), record("{}")},
       kNone},
      {"takes a pinned stream",
       Held::kNo,
       pinned,
       true,
       std::nullopt,
       {put(kTargetObjectKey, {"", kHole}), record(kPinnedRecord)},
       kPinned},
      {"keeps holding", Held::kOurs, oursPinned, true, kPinned, {}, kPinned},
      {"writes the record again when another run dropped it",
       Held::kOurs,
       at({"", kHole}, {}, std::nullopt),
       true,
       kPinned,
       {record(kPinnedRecord)},
       kPinned},
      {"gives a pinned stream back",
       Held::kOurs,
       oursPinned,
       false,
       kPinned,
       {put(kTargetObjectKey, kPinned), drop(kRecordKey)},
       std::nullopt},
      {"the record wins over what the run kept",
       Held::kOurs,
       oursPinned,
       false,
       kNone,
       {put(kTargetObjectKey, kPinned), drop(kRecordKey)},
       std::nullopt},
      {"without a record, what the run kept",
       Held::kOurs,
       at({"", kHole}, {}, std::nullopt),
       false,
       kPinned,
       {put(kTargetObjectKey, kPinned)},
       std::nullopt},
      {"gives back to the default",
       Held::kOurs,
       oursDefault,
       false,
       kNone,
       {drop(kTargetObjectKey), drop(kRecordKey)},
       std::nullopt},
      {"announces a target.node anew, through the hole",
       Held::kOurs,
       oursPlacedByNode,
       false,
       kNone,
       {put(kTargetNodeKey, {"Spa:Id", "90"}), drop(kTargetObjectKey),
        put(kTargetNodeKey, {"Spa:Id", "44"}), drop(kRecordKey)},
       std::nullopt},
      {"a target.node that follows the default stays",
       Held::kOurs,
       oursFollowing,
       false,
       kNone,
       {drop(kTargetObjectKey), drop(kRecordKey)},
       std::nullopt},
      {"leaves another live run's hold alone",
       Held::kByLive,
       liveOther,
       true,
       std::nullopt,
       {},
       std::nullopt},
      {"leaves it alone unread too", Held::kByLive, liveOther, false, kPinned, {}, std::nullopt},
      {"a hole that is just going is no target: the record is",
       Held::kByGone,
       gonePinned,
       true,
       std::nullopt,
       {put(kTargetObjectKey, {"", kHole}), record(kPinnedRecord)},
       kPinned},
      {"gives back what a killed run held",
       Held::kByGone,
       gonePinned,
       false,
       std::nullopt,
       {put(kTargetObjectKey, kPinned), drop(kRecordKey)},
       std::nullopt},
      {"a killed run without a record: the default",
       Held::kByGone,
       goneUnrecorded,
       false,
       std::nullopt,
       {drop(kTargetObjectKey)},
       std::nullopt},
      {"a killed run's target.node is announced anew",
       Held::kByGone,
       goneDefaultByNode,
       false,
       std::nullopt,
       {put(kTargetNodeKey, {"Spa:Id", "-1"}), drop(kTargetObjectKey),
        put(kTargetNodeKey, {"Spa:Id", "44"})},
       std::nullopt},
      {"a record of a stream that is back goes",
       Held::kNo,
       backWithRecord,
       false,
       std::nullopt,
       {drop(kRecordKey)},
       std::nullopt},
      {"nothing to do", Held::kNo, pinned, false, std::nullopt, {}, std::nullopt},
      // A hold names the stream's home last, by target.node, so that the session manager
      // remembers the program's output however the run ends.
      {"takes a pinned stream, naming its home last",
       Held::kNo,
       at(kPinned, {}, std::nullopt, std::nullopt, "44"),
       true,
       std::nullopt,
       {put(kTargetObjectKey, {"", kHole}), put(kTargetNodeKey, {"Spa:Id", "44"}),
        record(kPinnedHomeRecord)},
       kPinned},
      {"a home it names already is named anew",
       Held::kNo,
       at(kPinned, {"Spa:Id", "44"}, std::nullopt, std::nullopt, "44"),
       true,
       std::nullopt,
       {put(kTargetObjectKey, {"", kHole}), put(kTargetNodeKey, {"Spa:Id", "-1"}),
        put(kTargetNodeKey, {"Spa:Id", "44"}),
        record(R"({"target.node":{"type":"Spa:Id","value":"44"},)"
               R"("target.object":{"type":"Spa:Id","value":"51"}})")},
       kPinned},
      {"the target.node the hold added goes before the target.object comes back",
       Held::kOurs,
       at({"", kHole}, {"Spa:Id", "44"}, kPinned, kNone, "44"),
       false,
       kPinned,
       {drop(kTargetNodeKey), put(kTargetObjectKey, kPinned), drop(kRecordKey)},
       std::nullopt},
      {"and so in the sweep of a killed run",
       Held::kByGone,
       at({"", "quillmere.mute.c"}, {"Spa:Id", "44"}, kPinned, kNone, "44"),
       false,
       std::nullopt,
       {drop(kTargetNodeKey), put(kTargetObjectKey, kPinned), drop(kRecordKey)},
       std::nullopt},
      {"a target.node the stream had stays",
       Held::kOurs,
       at({"", kHole}, {"Spa:Id", "44"}, kPinned, Target{"Spa:Id", "44"}, "44"),
       false,
       kPinned,
       {put(kTargetObjectKey, kPinned), drop(kRecordKey)},
       std::nullopt},
      {"a killed run's hold taken over keeps the record of before it",
       Held::kByGone,
       at({"", "quillmere.mute.c"}, {"Spa:Id", "44"}, kPinned, kNone, "44"),
       true,
       std::nullopt,
       {put(kTargetObjectKey, {"", kHole}), put(kTargetNodeKey, {"Spa:Id", "-1"}),
        put(kTargetNodeKey, {"Spa:Id", "44"}), record(kPinnedHomeRecord)},
       kPinned},
      {"the user's move while held is where it goes back",
       Held::kNo,
       movedWhileHeld,
       true,
       kPinned,
       {put(kTargetObjectKey, {"", kHole}),
        record(R"({"target.object":{"type":"","value":"other"}})")},
       kByName},
  };
  for (const Case& c : cases) {
    // "90" stands for the node ID of this run's hole. It shows up in the writes when a stream held
    // by this run has its target.node announced anew: first "90", then "44".
    const Plan result = plan(c.held, c.routing, c.hold, c.remembered, kHole, "90");
    EXPECT_EQ(result.writes, c.writes) << c.what;
    EXPECT_EQ(result.origin, c.origin) << c.what;
  }
}

// The name alone makes a target a hole; the graph then tells a live run's from a gone one's. A
// sink such as "other" is no hole although it is in the graph.
TEST(StreamRoutingTest, TellsWhoseHoleATargetNames) {
  Graph graph;
  graph.nodes[7].props = {{"node.name", "quillmere.mute.b"}, {"media.class", kSinkClass}};
  graph.nodes[8].props = {{"node.name", "other"}, {"media.class", kSinkClass}};
  EXPECT_EQ(heldBy(graph, {}, kHole), Held::kNo);
  EXPECT_EQ(heldBy(graph, {"Spa:Id", "51"}, kHole), Held::kNo);
  EXPECT_EQ(heldBy(graph, {"", "other"}, kHole), Held::kNo);
  // No node in this graph has this name, and the answer is still kOurs: the run's own name is
  // matched before the graph is asked.
  EXPECT_EQ(heldBy(graph, {"", kHole}, kHole), Held::kOurs);
  EXPECT_EQ(heldBy(graph, {"", "quillmere.mute.b"}, kHole), Held::kByLive);
  EXPECT_EQ(heldBy(graph, {"", "quillmere.mute.c"}, kHole), Held::kByGone);
  EXPECT_EQ(heldBy(graph, {"", "quillmere.mute.b"}, ""), Held::kByLive);  // a sweep's view
}

TEST(StreamRoutingTest, FindsTheHomeOfAStream) {
  // A target names a node by its serial or its name (target.object), or its ID (target.node);
  // the record, where there is one, before the stream's own entries; a hole is nobody's home.
  Graph graph;
  // Node ID 44 and serial "51" differ on purpose. Stream 3's target "51" must be looked up as a
  // serial and come out as the ID "44".
  graph.nodes[44].props = {{"node.name", "other"}, {"object.serial", "51"}};
  graph.nodes[7].props = {{"node.name", kHole}, {"object.serial", "60"}};
  graph.targets[3] = kPinned;
  graph.targets[4] = kByName;
  graph.nodeTargets[5] = {"Spa:Id", "44"};
  graph.targets[6] = {"", kHole};
  graph.records[6] = kPinned;
  // The record says this stream had neither target, so the "44" in its target.node was added by
  // the hold and must not count as its home.
  graph.targets[8] = {"", kHole};
  graph.records[8] = kNone;
  graph.nodeTargets[8] = {"Spa:Id", "44"};
  graph.recordNodes[8] = kNone;
  graph.nodeTargets[9] = {"Spa:Id", "-1"};
  // No node has the serial "99", so the home is empty, as it is for stream 11, which has no
  // entries at all.
  graph.targets[10] = {"Spa:Id", "99"};
  for (const auto& [stream, home] : std::vector<std::pair<std::uint32_t, std::string>>{
           {3, "44"}, {4, "44"}, {5, "44"}, {6, "44"}, {8, ""}, {9, ""}, {10, ""}, {11, ""}}) {
    EXPECT_EQ(routingOf(graph, stream).home, home) << stream;
  }
}

TEST(StreamRoutingTest, TheRecordKeepsTheTargetExactlyAsFound) {
  // The last target has quotes in its value, which must be escaped in the JSON and come back
  // unchanged.
  for (const Target& origin : {kNone, kPinned, kByName, Target{"Spa:String", "x \"y\""}}) {
    EXPECT_EQ(recordOf(recordText(origin)), origin) << origin.value;
  }
  EXPECT_EQ(recordText(kNone), "{}");
  // And the target.node, where the stream had one; a record without says nothing of it.
  const std::string both = recordText(kPinned, Target{"Spa:Id", "44"});
  EXPECT_EQ(recordOf(both), kPinned);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(recordNodeOf(both), (Target{"Spa:Id", "44"}));
  EXPECT_EQ(recordNodeOf(recordText(kPinned)), std::nullopt);
  EXPECT_EQ(recordNodeOf(recordText(kPinned, kNone)), kNone) << "it says the stream had none";
  EXPECT_EQ(recordNodeOf(R"({"target.node":5})"), std::nullopt);
  // Unreadable text must give std::nullopt and not kNone, or a damaged record would pass for a
  // stream that followed the default. An empty value is refused too; having no target is written
  // as "{}".
  for (const char* bad :
       {"", "[]", "null", "{\"target.object\":5}", R"({"target.object":{"type":"Spa:Id"}})",
        R"({"target.object":{"type":"Spa:Id","value":""}})", "{"}) {
    EXPECT_EQ(recordOf(bad), std::nullopt) << bad;
  }
}

TEST(StreamRoutingTest, TheSweepGivesBackWhatGoneRunsLeftAndNothingElse) {
  Graph graph;
  // This node is what makes "quillmere.mute.b" a live run's hole. No node is named
  // "quillmere.mute.gone" or "quillmere.mute.old", so streams 40 and 44 count as left behind.
  graph.nodes[7].props = {{"node.name", "quillmere.mute.b"}, {"media.class", kSinkClass}};
  for (std::uint32_t stream : {40u, 41u, 42u, 43u, 44u}) {
    graph.nodes[stream].props = {{"media.class", kStreamClass}};
  }
  graph.targets[40] = {"", "quillmere.mute.gone"};  // a killed run's, recorded pinned
  graph.records[40] = kPinned;
  graph.targets[41] = {"", "quillmere.mute.b"};  // a live run holds it
  graph.records[41] = kPinned;
  graph.targets[42] = kPinned;  // the user's own
  graph.targets[43] = kPinned;  // back, but the record stayed
  graph.records[43] = kPinned;
  graph.targets[44] = {"", "quillmere.mute.old"};  // a killed run's, unrecorded
  graph.records[99] = kNone;                       // of a stream that has gone
  // Ordered by stream, the target before the record. 41 and 42 are absent, 43 loses its record but
  // keeps its target, and 99 is cleaned up though it has no node.
  const std::vector<std::pair<std::uint32_t, MetadataWrite>> expected = {
      {40, put(kTargetObjectKey, kPinned)}, {40, drop(kRecordKey)}, {43, drop(kRecordKey)},
      {44, drop(kTargetObjectKey)},         {99, drop(kRecordKey)},
  };
  EXPECT_EQ(sweep(graph), expected);
}

}  // namespace
}  // namespace earshot::pipewire
