// The pulse backend's decisions over plain server state: join or move, what killed runs left,
// the last run out, and where a tap's streams go back. No server: states are built by hand.
#include "earshot/pulse/tap_plan.h"

#include <gtest/gtest.h>

namespace earshot::pulse {
namespace {

const std::string kTap = "quillmere_tap_100_abc";
const std::string kOtherTap = "quillmere_tap_200_def";

Stream stream(std::uint32_t index, std::uint32_t sink) {
  Stream s;
  s.index = index;
  s.sink = sink;
  return s;
}

Source input(std::uint32_t module, const std::string& uid, const std::string& owner,
             const std::string& tap) {
  Source s;
  s.name = "quillmere_input_" + uid;
  s.ownerModule = module;
  s.owner = owner;
  s.tap = tap;
  return s;
}

Source monitor(std::uint32_t module, const std::string& sink) {
  Source s;
  s.name = sink + ".monitor";
  s.ownerModule = module;
  s.monitor = true;
  return s;
}

// Sinks 1 speakers (the default), 2 other, 3 a tap, 4 a capture device's output.
const std::vector<Sink> kSinks = {{1, "speakers", "Speakers", 0, {}},
                                  {2, "other", "Other", 0, {}},
                                  {3, kTap, "Quillmere app input", 30, {}},
                                  {4, "quillmere_output_U1", "Quillmere Input U1", 31, {}}};

TEST(PulsePlanTest, ACaptureMovesWhatPlaysElsewhereOrJoinsTheTapThatHoldsTheProcess) {
  struct Case {
    const char* what;
    std::vector<Stream> streams;
    const char* join;
    std::vector<std::uint32_t> moves;
    std::map<std::uint32_t, StreamOrigin> origins;
  } cases[] = {
      {"on the default and pinned elsewhere",
       {stream(10, 1), stream(11, 2)},
       nullptr,
       {10, 11},
       {{10, StreamOrigin{}}, {11, StreamOrigin{"other"}}}},
      // Not linked yet (a server that announces first): moved, with no record.
      {"not linked yet", {stream(12, 0xFFFFFFFF)}, nullptr, {12}, {}},
      {"the mixer's own output stays",
       {stream(13, 4), stream(14, 1)},
       nullptr,
       {14},
       {{14, StreamOrigin{}}}},
      {"nothing to take", {stream(13, 4)}, nullptr, {}, {}},
      // A stream already in a tap: this run joins it; a new stream beside it is moved in,
      // and the tap's maker keeps the record.
      {"joins", {stream(10, 3), stream(15, 2)}, "quillmere_tap_100_abc", {15}, {}},
  };
  for (const Case& c : cases) {
    const TapPlan plan = planTap(c.streams, kSinks, "speakers");
    EXPECT_EQ(plan.join ? plan.join->name : "", c.join ? c.join : "") << c.what;
    EXPECT_EQ(plan.moves, c.moves) << c.what;
    EXPECT_EQ(plan.origins, c.origins) << c.what;
  }
  // The server shows a stream that a live run moved into its tap on another sink for a moment
  // (the session manager relinking it): the tap's record says whose it is, and it goes back.
  std::vector<Sink> sinks = kSinks;
  sinks[2].origins = {{16, StreamOrigin{"other"}}};
  for (std::uint32_t shown : {1u, 0xFFFFFFFFu}) {
    const TapPlan plan = planTap({stream(16, shown), stream(17, 2)}, sinks, "speakers");
    EXPECT_EQ(plan.join, &sinks[2]) << shown;
    EXPECT_EQ(plan.moves, (std::vector<std::uint32_t>{16, 17})) << shown;
    EXPECT_TRUE(plan.origins.empty()) << shown;
  }
}

TEST(PulsePlanTest, WhatDeadRunsLeftIsJudgedFromTheSourcesAlone) {
  // Run 100 made the tap kTap and its capture device U1 (with an output); run 200 joined it
  // with U2 and made kOtherTap with U3.
  const std::vector<Source> sources = {
      input(41, "U1", "100", kTap),
      monitor(31, "quillmere_output_U1"),
      input(42, "U2", "200", kTap),
      input(43, "U3", "200", kOtherTap),
      monitor(30, kTap),
      monitor(32, kOtherTap),
      monitor(0xFFFFFFFF, "speakers"),
      input(44, "U4", "not a pid", kTap),
  };
  EXPECT_EQ(ownersNamed(sources), (std::set<pid_t>{100, 200}));
  struct Case {
    std::set<pid_t> live;
    std::vector<std::uint32_t> modules;
    std::vector<std::string> taps;
  } cases[] = {
      {{100, 200}, {44}, {}},
      // The maker died: its device and output go, the tap stays while run 200 reads it.
      {{200}, {41, 44, 31}, {}},
      // The joiner died: its devices go, and the tap only it owned, with its streams put back.
      {{100}, {42, 43, 44, 32}, {kOtherTap}},
      {{}, {41, 42, 43, 44, 31, 30, 32}, {kTap, kOtherTap}},
  };
  for (const Case& c : cases) {
    const Leftovers left = leftovers(sources, c.live);
    EXPECT_EQ(left.modules, c.modules) << c.live.size();
    EXPECT_EQ(left.taps, c.taps) << c.live.size();
  }
}

TEST(PulsePlanTest, TheLastRunOutIsTheOneNoOtherLiveDeviceReadsWith) {
  const std::vector<Source> sources = {input(41, "U1", "100", kTap), input(42, "U2", "200", kTap),
                                       input(43, "U3", "300", kOtherTap)};
  EXPECT_TRUE(readByOthers(sources, kTap, 100, {100, 200, 300}));
  EXPECT_TRUE(readByOthers(sources, kTap, 200, {100, 200}));
  EXPECT_FALSE(readByOthers(sources, kTap, 100, {100, 300}));  // the other reader died
  EXPECT_FALSE(readByOthers(sources, kOtherTap, 300, {100, 200, 300}));
  EXPECT_FALSE(readByOthers({}, kTap, 100, {100}));
}

TEST(PulsePlanTest, RunsThatMadeTapsOfOneProcessAtOnceAllHoldTheFirstMade) {
  const auto tap = [](std::uint32_t index, const std::string& name, AudioObjectID process) {
    Sink s{index, name, "Quillmere app input", 30, {}};
    s.process = process;
    return s;
  };
  const Sink speakers{1, "speakers", "Speakers", 0, {}};
  struct Case {
    const char* what;
    std::vector<Sink> sinks;
    AudioObjectID process;
    std::optional<std::uint32_t> first;
  } cases[] = {
      {"two of the process: the lower index, whatever the order read",
       {speakers, tap(9, kOtherTap, 7), tap(5, kTap, 7)},
       7,
       5},
      {"another process's tap made earlier is not its",
       {tap(3, kOtherTap, 8), tap(5, kTap, 7)},
       7,
       5},
      {"a sink of another name that says the process is no tap", {speakers, tap(4, "x", 7)}, 7, {}},
      {"a tap that does not say whose it is", {tap(2, kTap, 0)}, 0, {}},
      {"none", {speakers}, 7, {}},
  };
  for (const Case& c : cases) {
    const Sink* first = firstTapOf(c.sinks, c.process);
    EXPECT_EQ(first ? std::optional(first->index) : std::nullopt, c.first) << c.what;
  }
}

TEST(PulsePlanTest, ATapsStreamsGoBackWhereTheyPlayed) {
  Sink tap = kSinks[2];
  tap.origins = {{10, StreamOrigin{}}, {11, StreamOrigin{"other"}}, {12, StreamOrigin{"headset"}}};
  const std::vector<Stream> streams = {stream(10, 3), stream(11, 3), stream(12, 3),
                                       stream(13, 3),   // opened during the capture
                                       stream(20, 2)};  // not in the tap
  EXPECT_EQ(returnMoves(tap, streams, kSinks, "speakers"),
            (std::vector<Move>{{10, 1}, {11, 2}, {12, 1}, {13, 1}}));
  // The user chose another default meanwhile: the followers follow it.
  EXPECT_EQ(returnMoves(tap, streams, kSinks, "other"),
            (std::vector<Move>{{10, 2}, {11, 2}, {12, 2}, {13, 2}}));
  // A default that is earshot's own is never where a stream goes back.
  EXPECT_EQ(returnMoves(tap, streams, kSinks, kTap), (std::vector<Move>{{11, 2}}));
}

TEST(PulsePlanTest, AMoveIsDoneOnceTheStreamPlaysWhereItWasMovedAndPlaysAgain) {
  auto corked = [](std::uint32_t index, std::uint32_t sink) {
    Stream s = stream(index, sink);
    s.corked = true;
    return s;
  };
  // Streams 10 and 11 moved into the tap (sink 3); 10 was playing, 11 corked by its app.
  const std::vector<Move> moves = {{10, 3}, {11, 3}};
  const std::vector<Stream> before = {stream(10, 2), corked(11, 1), stream(12, 2)};
  struct Case {
    const char* what;
    std::vector<Stream> streams;
    bool done;
  } cases[] = {
      {"both in the tap, the player playing", {stream(10, 3), corked(11, 3)}, true},
      {"still where it played", {stream(10, 2), corked(11, 3)}, false},
      {"between two sinks", {stream(10, 0xFFFFFFFF), corked(11, 3)}, false},
      {"linked, paused by the move", {corked(10, 3), corked(11, 3)}, false},
      {"the corked one not moved yet", {stream(10, 3), corked(11, 1)}, false},
      {"a stream that ended waits for nothing", {corked(11, 3)}, true},
      {"other streams do not count", {stream(10, 3), corked(11, 3), corked(12, 2)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(movesDone(moves, before, c.streams), c.done) << c.what;
  EXPECT_TRUE(movesDone({}, before, {stream(10, 2)}));
}

TEST(PulsePlanTest, ANewTapIsReadSoThatItDropsWhatTheMovedStreamsCarry) {
  using std::chrono::milliseconds;
  using Latency = std::optional<std::chrono::microseconds>;
  const milliseconds floor(20);
  struct Case {
    const char* what;
    milliseconds tapAhead;
    std::vector<std::chrono::microseconds> carried;
    Latency reader;
  };
  const std::vector<Case> cases = {
      // An app that has just started on an output that had rendered far ahead while idle:
      // the tap, made a moment ago, has rendered further still.
      {"carries much", milliseconds(1990), {milliseconds(1450)}, milliseconds(540)},
      {"the most of several",
       milliseconds(1990),
       {milliseconds(300), milliseconds(1450), milliseconds(0)},
       milliseconds(540)},
      // An output that is nearly as far ahead as the tap: the tap drops all it can.
      {"more than the tap can drop", milliseconds(1000), {milliseconds(1500)}, floor},
      {"as much as the tap less the floor", milliseconds(1000), {milliseconds(985)}, floor},
      // A settled app carries no more than its output's small latency: reading the tap would
      // drop the app's own sound.
      {"carries little", milliseconds(1990), {milliseconds(15)}, std::nullopt},
      {"carries the floor", milliseconds(1990), {floor}, std::nullopt},
      {"nothing moves", milliseconds(1990), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tapReaderLatency(c.tapAhead, c.carried, floor), c.reader) << c.what;
  }
}

}  // namespace
}  // namespace earshot::pulse
