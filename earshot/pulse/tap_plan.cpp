/*
 * Decides from lists already read off the server, and asks the server for nothing itself. Sink
 * names and recorded origins tell earshot's sinks from ordinary outputs; a source's properties, or
 * the name of the sink it monitors, tell who owns it. `planTap` settles whether to join a tap and
 * which streams move, `returnMoves` undoes those moves on release, and `movesDone` checks that
 * moves took effect. `ownersNamed` supplies the PIDs whose liveness the caller tests before it
 * calls `leftovers` or `readByOthers`.
 */
#include "tap_plan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pulse_names.h"

namespace earshot::pulse {
namespace {

// A tap is a stereo mix-down of its process's streams.
constexpr std::uint32_t kTapChannels = 2;
// The sink of a stream the server has not linked yet: the server's invalid index.
constexpr std::uint32_t kNoSink = kNoModule;

// Takes the leading number and ignores what follows, so it reads a bare PID as well as the rest of
// a tap's name: "4242_ab" gives 4242. Text with no number, zero or a negative number gives 0,
// which stands for no owner.
pid_t pidIn(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && value > 0 ? static_cast<pid_t>(value) : 0;
}

bool captureDevice(const Source& s) {
  return !s.monitor && s.name.starts_with(kInputPrefix);
}

// The sink whose monitor `source` is, by name: a monitor carries no properties of its own.
std::string monitoredSink(const Source& source) {
  if (!source.monitor || !source.name.ends_with(kMonitorSuffix)) return "";
  // For example, "quillmere_tap_7_x.monitor" gives "quillmere_tap_7_x".
  return source.name.substr(0, source.name.size() - std::strlen(kMonitorSuffix));
}

// The tap whose record names `stream`: a live run moved it there, wherever the server shows
// it at the moment.
const Sink* recordedIn(const std::vector<Sink>& sinks, std::uint32_t stream) {
  for (const Sink& s : sinks) {
    if (s.name.starts_with(kTapPrefix) && s.origins.count(stream)) return &s;
  }
  return nullptr;
}

// Whether a run says it is letting the tap named `tap` go (`releasing`, as `tapCarries`).
bool beingReleased(const std::string& tap, const std::vector<std::string>& releasing) {
  return std::find(releasing.begin(), releasing.end(), tap) != releasing.end();
}

}  // namespace

const Sink* sinkAt(const std::vector<Sink>& sinks, std::uint32_t index) {
  for (const Sink& s : sinks) {
    if (s.index == index) return &s;
  }
  return nullptr;
}

bool earshotSink(const Sink& sink) {
  return sink.name.starts_with(kTapPrefix) || sink.name.starts_with(kOutputPrefix);
}

TapPlan planTap(const std::vector<Stream>& processStreams, const std::vector<Sink>& sinks,
                const std::string& defaultSink, const std::vector<std::string>& releasing) {
  TapPlan plan;
  for (const Stream& s : processStreams) {
    const Sink* sink = sinkAt(sinks, s.sink);
    const bool inTap = sink && sink->name.starts_with(kTapPrefix);
    // The first stream that leads to a tap settles `join`, and later ones don't change it. The
    // pointer is into `sinks`, so the plan must not outlive that vector.
    if (const Sink* tap = inTap ? sink : recordedIn(sinks, s.index); tap && !plan.join) {
      plan.join = tap;
    }
    // A stream that a tap's record names but that shows on an ordinary output is moved again. One
    // whose sink isn't listed is moved too, but without an origin, as there is no name to record.
    if (!inTap && (!sink || !earshotSink(*sink))) {
      plan.moves.push_back(s.index);
      if (sink) plan.origins[s.index] = originOf(sink->name, defaultSink);
    }
  }
  if (plan.join) plan.origins.clear();  // the joined tap keeps the record of its maker
  if (plan.join && beingReleased(plan.join->name, releasing)) {
    plan.awaitRelease = true;
    plan.moves.clear();
  }
  return plan;
}

SampleSpec tapSpec(const std::vector<Stream>& moved, const std::vector<Sink>& sinks,
                   const std::string& defaultSink) {
  SampleSpec spec{"", 0, kTapChannels};
  if (moved.empty()) return spec;
  const Sink* output = nullptr;
  for (const Stream& s : moved) {
    const Sink* sink = sinkAt(sinks, s.sink);
    if (sink && !earshotSink(*sink)) {
      output = sink;
      break;
    }
  }
  // The default sink counts only when no moved stream plays on an ordinary output.
  for (const Sink& s : sinks) {
    if (!output && s.name == defaultSink && !earshotSink(s)) output = &s;
  }
  const SampleSpec& first = moved.front().spec;
  const auto all = [&](auto same) { return std::all_of(moved.begin(), moved.end(), same); };
  const bool oneRate =
      first.rate != 0 && all([&](const Stream& s) { return s.spec.rate == first.rate; });
  const bool oneFormat =
      !first.format.empty() && all([&](const Stream& s) { return s.spec.format == first.format; });
  // Two streams at 44100 on an output at 44100 give a tap at 44100; on an output at 48000 they
  // give 48000 and that output's format. With no output known, a shared rate is enough.
  if (oneRate && (!output || output->spec.rate == first.rate)) {
    spec.rate = first.rate;
    spec.format = oneFormat ? first.format : output ? output->spec.format : "";
  } else if (output) {
    spec.rate = output->spec.rate;
    spec.format = output->spec.format;
  }
  return spec;
}

const Sink* firstTapOf(const std::vector<Sink>& sinks, AudioObjectID process) {
  const Sink* first = nullptr;
  for (const Sink& s : sinks) {
    // Zero is what a tap without a readable process property holds, so it must not match as a
    // process.
    if (!s.name.starts_with(kTapPrefix) || s.process != process || process == 0) continue;
    if (!first || s.index < first->index) first = &s;
  }
  return first;
}

std::optional<std::chrono::microseconds> tapReaderLatency(
    std::chrono::microseconds tapAhead, const std::vector<std::chrono::microseconds>& carried,
    std::chrono::microseconds floor) {
  const auto most = std::max_element(carried.begin(), carried.end());
  // The end check comes first because an empty `carried` has no largest value to read. With 50 ms
  // ahead, 30 ms carried at most and a floor of 10 ms, the result is 20 ms; with 35 ms ahead the
  // difference is 5 ms, so the floor is returned.
  if (most == carried.end() || *most <= floor) return std::nullopt;
  return std::max(floor, tapAhead - *most);
}

std::optional<std::uint32_t> appearedStreamSink(const Stream& stream, AudioObjectID process,
                                                const std::vector<HeldTap>& taps,
                                                const std::vector<Sink>& sinks,
                                                const std::string& defaultSink) {
  const Sink* fallback = nullptr;
  for (const Sink& s : sinks) {
    if (s.name == defaultSink) fallback = &s;
  }
  for (const HeldTap& tap : taps) {
    const bool ofProcess = process == tap.process;
    if (stream.sink == tap.sink && !ofProcess) {
      // With no default sink listed, or when it is this very tap, the stream has nowhere better to
      // go and the search moves on to the next tap.
      if (fallback && fallback->index != tap.sink) return fallback->index;
    } else if (ofProcess && stream.sink != tap.sink) {
      // Not linked yet: it is about to play on the default output.
      const Sink* where = stream.sink != kNoSink ? sinkAt(sinks, stream.sink) : fallback;
      // A sink index that isn't listed counts as outside earshot's sinks, so the stream still
      // joins the tap.
      if (!where || !earshotSink(*where)) return tap.sink;
    }
  }
  return std::nullopt;
}

std::set<pid_t> ownersNamed(const std::vector<Source>& sources) {
  std::set<pid_t> owners;
  for (const Source& s : sources) {
    if (captureDevice(s)) {
      owners.insert(pidIn(s.owner));
    } else if (const std::string sink = monitoredSink(s); sink.starts_with(kTapPrefix)) {
      owners.insert(pidIn(sink.substr(std::strlen(kTapPrefix))));
    }
  }
  // Owners that could not be read came in as 0, which is no process to test for life.
  owners.erase(0);
  return owners;
}

Leftovers leftovers(const std::vector<Source>& sources, const std::set<pid_t>& live) {
  Leftovers left;
  std::set<std::string> liveInputs, readTaps;
  // Capture devices are gone through first, because the second pass judges outputs and taps by the
  // live devices found here, wherever they stand in the list.
  for (const Source& s : sources) {
    if (!captureDevice(s)) continue;
    if (live.count(pidIn(s.owner))) {
      // An input and its output share what follows their prefixes: "quillmere_input_A" keeps
      // "quillmere_output_A".
      liveInputs.insert(s.name.substr(std::strlen(kInputPrefix)));
      readTaps.insert(s.tap);
    } else {
      left.modules.push_back(s.ownerModule);
    }
  }
  for (const Source& s : sources) {
    const std::string sink = monitoredSink(s);
    if (sink.starts_with(kOutputPrefix)) {
      if (!liveInputs.count(sink.substr(std::strlen(kOutputPrefix)))) {
        left.modules.push_back(s.ownerModule);
      }
    } else if (sink.starts_with(kTapPrefix)) {
      const pid_t owner = pidIn(sink.substr(std::strlen(kTapPrefix)));
      if (!live.count(owner) && !readTaps.count(sink)) {
        left.modules.push_back(s.ownerModule);
        left.taps.push_back(sink);
      }
    }
  }
  // A source that no module owns leaves nothing to unload.
  std::erase(left.modules, kNoModule);
  return left;
}

bool readByOthers(const std::vector<Source>& sources, const std::string& tap, pid_t self,
                  const std::set<pid_t>& live) {
  for (const Source& s : sources) {
    if (!captureDevice(s) || s.tap != tap) continue;
    const pid_t owner = pidIn(s.owner);
    if (owner != self && live.count(owner)) return true;
  }
  return false;
}

bool tapCarries(std::uint32_t tap, const std::string& name,
                const std::vector<Stream>& processStreams,
                const std::vector<std::string>& releasing) {
  // This comes before the look at the streams, since a tap being released may still hold them.
  if (beingReleased(name, releasing)) return false;
  return std::any_of(processStreams.begin(), processStreams.end(),
                     [&](const Stream& s) { return s.sink == tap; });
}

std::vector<Move> returnMoves(const Sink& tap, const std::vector<Stream>& streams,
                              const std::vector<Sink>& sinks, const std::string& defaultSink) {
  std::vector<std::string> outputs;
  for (const Sink& s : sinks) {
    if (!earshotSink(s)) outputs.push_back(s.name);
  }
  std::vector<Move> moves;
  for (const Stream& s : streams) {
    if (s.sink != tap.index) continue;
    const auto recorded = tap.origins.find(s.index);
    const std::string to =
        returnOutput(recorded != tap.origins.end() ? std::optional(recorded->second) : std::nullopt,
                     outputs, defaultSink);
    for (const Sink& sink : sinks) {
      // When `to` is empty or names no listed sink, the stream gets no move.
      if (!to.empty() && sink.name == to) moves.push_back({s.index, sink.index});
    }
  }
  return moves;
}

bool movesDone(const std::vector<Move>& moves, const std::vector<Stream>& before,
               const std::vector<Stream>& now) {
  // Streams already paused before the moves are left out, so that a pause of their own doesn't
  // hold up the answer.
  std::set<std::uint32_t> playing;
  for (const Stream& s : before) {
    if (!s.corked) playing.insert(s.index);
  }
  for (const Move& m : moves) {
    // A stream that has ended matches nothing in `now`, so its move counts as done.
    for (const Stream& s : now) {
      if (s.index != m.stream) continue;
      if (s.sink != m.sink || (s.corked && playing.count(s.index))) return false;
    }
  }
  return true;
}

}  // namespace earshot::pulse
