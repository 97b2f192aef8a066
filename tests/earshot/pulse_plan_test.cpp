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
    const TapPlan plan = planTap(c.streams, kSinks, "speakers", {});
    EXPECT_EQ(plan.join ? plan.join->name : "", c.join ? c.join : "") << c.what;
    EXPECT_EQ(plan.moves, c.moves) << c.what;
    EXPECT_EQ(plan.origins, c.origins) << c.what;
  }
  // The server shows a stream that a live run moved into its tap on another sink for a moment
  // (the session manager relinking it): the tap's record says whose it is, and it goes back.
  std::vector<Sink> sinks = kSinks;
  sinks[2].origins = {{16, StreamOrigin{"other"}}};
  for (std::uint32_t shown : {1u, 0xFFFFFFFFu}) {
    const TapPlan plan = planTap({stream(16, shown), stream(17, 2)}, sinks, "speakers", {});
    EXPECT_EQ(plan.join, &sinks[2]) << shown;
    EXPECT_EQ(plan.moves, (std::vector<std::uint32_t>{16, 17})) << shown;
    EXPECT_TRUE(plan.origins.empty()) << shown;
  }
}

TEST(PulsePlanTest, ATapThatARunIsLettingGoIsNotJoinedUntilTheReleaseShows) {
  // The tap (sink 3) records stream 16 as played on `other`: the releasing run has put it back
  // there, or the stream is still in the tap.
  std::vector<Sink> sinks = kSinks;
  sinks[2].origins = {{16, StreamOrigin{"other"}}};
  struct Case {
    const char* what;
    std::vector<Stream> streams;
    std::vector<std::string> releasing;
    bool awaitRelease;
    std::vector<std::uint32_t> moves;
  } cases[] = {
      {"put back by the run letting it go", {stream(16, 2)}, {kTap}, true, {}},
      {"still in the tap being let go", {stream(16, 3), stream(17, 2)}, {kTap}, true, {}},
      {"another tap is let go", {stream(16, 2)}, {kOtherTap}, false, {16}},
      {"no run lets it go", {stream(16, 3), stream(17, 2)}, {}, false, {17}},
  };
  for (const Case& c : cases) {
    const TapPlan plan = planTap(c.streams, sinks, "speakers", c.releasing);
    EXPECT_EQ(plan.join, &sinks[2]) << c.what;
    EXPECT_EQ(plan.awaitRelease, c.awaitRelease) << c.what;
    EXPECT_EQ(plan.moves, c.moves) << c.what;
    EXPECT_TRUE(plan.origins.empty()) << c.what;
  }
}

TEST(PulsePlanTest, ANewTapRunsAtItsStreamsRateAndFormatOrAsTheirOutputDoes) {
  const SampleSpec f48{"float32le", 48000, 2}, f48mono{"float32le", 48000, 1},
      f48surround{"float32le", 48000, 6}, s48{"s16le", 48000, 2}, s44{"s16le", 44100, 2},
      f44{"float32le", 44100, 2};
  auto playing = [](std::uint32_t index, std::uint32_t sink, SampleSpec spec) {
    Stream s = stream(index, sink);
    s.spec = std::move(spec);
    return s;
  };
  // Outputs: 1 speakers, 2 other, 3 a tap, 4 a capture device's output.
  auto outputs = [](SampleSpec speakers, SampleSpec other) {
    std::vector<Sink> sinks = kSinks;
    sinks[0].spec = std::move(speakers);
    sinks[1].spec = std::move(other);
    sinks[2].spec = {"s16le", 44100, 2};
    sinks[3].spec = {"s16le", 22050, 2};
    return sinks;
  };
  struct Case {
    const char* what;
    std::vector<Stream> moved;
    std::vector<Sink> sinks;
    SampleSpec tap;
  } cases[] = {
      // The output took the app's rate (PulseAudio's sinks do, while they are idle); the tap
      // keeps the app's float samples as they are.
      {"a 48 kHz float app on an output at 48 kHz", {playing(10, 1, f48)}, outputs(s48, s44), f48},
      {"mono", {playing(10, 1, f48mono)}, outputs(s48, s44), f48},
      {"5.1", {playing(10, 1, f48surround)}, outputs(s48, s44), f48},
      {"a 44.1 kHz s16 app on an output at 44.1 kHz",
       {playing(10, 1, s44)},
       outputs(s44, s48),
       s44},
      {"pinned to another output", {playing(10, 2, f48)}, outputs(s44, s48), f48},
      // An output that resamples the app (one at a fixed rate, as PipeWire runs every sink):
      // the tap runs as the output, whose monitor hears the same.
      {"a 44.1 kHz app on a 48 kHz float output", {playing(10, 1, s44)}, outputs(f48, s44), f48},
      {"a 48 kHz app on an output held at 44.1 kHz", {playing(10, 1, f48)}, outputs(s44, s44), s44},
      {"streams at two rates", {playing(10, 1, s44), playing(11, 1, f48)}, outputs(s48, s44), s48},
      {"streams in two formats at the output's rate",
       {playing(10, 1, f48), playing(11, 1, s48)},
       outputs(s48, s44),
       {"s16le", 48000, 2}},
      {"streams in one format at the output's rate",
       {playing(10, 1, f48), playing(11, 2, f48)},
       outputs(s48, s48),
       f48},
      // The first stream's output decides; one on earshot's own sink does not.
      {"streams on two outputs",
       {playing(10, 2, f44), playing(11, 1, f48)},
       outputs(s48, s44),
       {"s16le", 44100, 2}},
      {"the first one on the mixer's output",
       {playing(10, 4, f48), playing(11, 2, f48)},
       outputs(s44, s48),
       f48},
      // Not linked yet: it is about to play on the default output.
      {"not linked", {playing(12, 0xFFFFFFFF, s44)}, outputs(f48, s44), f48},
      {"not linked, no default known", {playing(12, 0xFFFFFFFF, f44)}, std::vector<Sink>{}, f44},
      {"nothing known", {playing(12, 0xFFFFFFFF, {})}, std::vector<Sink>{}, {"", 0, 2}},
      {"nothing moves", {}, outputs(s48, s44), {"", 0, 2}},
  };
  for (const Case& c : cases) {
    const SampleSpec tap = tapSpec(c.moved, c.sinks, "speakers");
    EXPECT_EQ(tap.format, c.tap.format) << c.what;
    EXPECT_EQ(tap.rate, c.tap.rate) << c.what;
    EXPECT_EQ(tap.channels, c.tap.channels) << c.what;
  }
}

TEST(PulsePlanTest, AStreamThatAppearsDuringACaptureJoinsItsProcesssTapOrLeavesAnother) {
  // This run holds tap 3 of process 87; process 88 is another app.
  const std::vector<HeldTap> held = {{3, 87}};
  struct Case {
    const char* what;
    std::uint32_t sink;
    AudioObjectID process;
    std::string defaultSink;
    std::optional<std::uint32_t> to;
  } cases[] = {
      {"the app opens a stream on the default output", 1, 87, "speakers", 3},
      {"on an output the user chose", 2, 87, "speakers", 3},
      {"not linked yet, to a default of its own", 0xFFFFFFFF, 87, "speakers", 3},
      {"on an output the server does not show yet", 9, 87, "speakers", 3},
      {"already in its tap", 3, 87, "speakers", std::nullopt},
      // The mixer's own sound, played by the captured app (a browser) into the capture
      // device's output, is never taken; nor a stream about to play there as the default.
      {"into the mixer's output", 4, 87, "speakers", std::nullopt},
      {"not linked yet, to the mixer's output as the default", 0xFFFFFFFF, 87,
       "quillmere_output_U1", std::nullopt},
      // Another app that routing rules put beside the captured one goes where it would have
      // played.
      {"another app landed in the tap", 3, 88, "speakers", 1},
      {"another app landed in the tap, another default", 3, 88, "other", 2},
      {"another app landed in the tap that is the default", 3, 88, kTap, std::nullopt},
      {"another app on the default output", 1, 88, "speakers", std::nullopt},
      {"another app not linked yet", 0xFFFFFFFF, 88, "speakers", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appearedStreamSink(stream(20, c.sink), c.process, held, kSinks, c.defaultSink), c.to)
        << c.what;
  }
  EXPECT_EQ(appearedStreamSink(stream(20, 1), 87, {}, kSinks, "speakers"), std::nullopt);
  // Taps of two processes: a stream joins its own process's.
  const std::vector<HeldTap> two = {{3, 87}, {5, 88}};
  std::vector<Sink> sinks = kSinks;
  sinks.push_back({5, kOtherTap, "Quillmere app input", 32, {}});
  EXPECT_EQ(appearedStreamSink(stream(20, 1), 88, two, sinks, "speakers"), 5u);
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

TEST(PulsePlanTest, ADeviceCarriesItsProcessOnlyWhileNoRunIsLettingItsTapGo) {
  // The tap is sink 3 (kTap); the process's streams as the server shows them.
  struct Case {
    const char* what;
    std::vector<Stream> processStreams;
    std::vector<std::string> releasing;
    bool carries;
  } cases[] = {
      {"in the tap", {stream(10, 3)}, {}, true},
      {"one of two in the tap", {stream(10, 1), stream(11, 3)}, {}, true},
      {"another tap is let go", {stream(10, 3)}, {kOtherTap}, true},
      // Another run leaving at once may have put the streams back while this one unloads.
      {"in the tap that a run is letting go", {stream(10, 3)}, {kTap}, false},
      {"let go by two runs", {stream(10, 3)}, {kOtherTap, kTap}, false},
      {"moved out", {stream(10, 1)}, {}, false},
      {"no stream", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tapCarries(3, kTap, c.processStreams, c.releasing), c.carries) << c.what;
  }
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
