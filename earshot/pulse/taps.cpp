// Taps and capture devices. A tap is a null sink holding the captured process's streams and
// only those; a capture device reads the tap's monitor. A second run that captures the same
// process joins the tap that holds its streams, and the tap stays while any run's capture
// device reads it: the last one out puts the streams back.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "earshot/audio_objects.h"
#include "pulse_audio.h"
#include "pulse_names.h"
#include "routing_memory.h"
#include "tap_plan.h"
#include "tap_reader.h"

namespace earshot::pulse {

std::vector<Stream> PulseBackend::streamsOf(AudioObjectID process,
                                            const std::vector<Stream>& streams) const {
  std::vector<Stream> out;
  for (const Stream& s : streams) {
    if (processObjectFor(s) == process) out.push_back(s);
  }
  return out;
}

std::uint32_t PulseBackend::sinkByName(const std::string& name) {
  for (const Sink& s : sinks_) {
    if (s.name == name) return s.index;
  }
  sinks_ = currentSinks();
  for (const Sink& s : sinks_) {
    if (s.name == name) return s.index;
  }
  return PA_INVALID_INDEX;
}

// What `tapReaderLatency` decides from the sinks as last read: the new tap's and those the
// streams play on.
std::optional<std::chrono::microseconds> PulseBackend::tapReaderLatency(
    std::uint32_t tap, const std::vector<std::uint32_t>& moves) const {
  const Sink* into = sinkAt(sinks_, tap);
  if (!into) return std::nullopt;
  std::vector<std::chrono::microseconds> carried;
  for (const Stream& s : streams_) {
    const Sink* from = sinkAt(sinks_, s.sink);
    if (from && std::find(moves.begin(), moves.end(), s.index) != moves.end()) {
      carried.push_back(from->ahead);
    }
  }
  return pulse::tapReaderLatency(into->ahead, carried, policy_.tapReaderFloor);
}

OSStatus PulseBackend::createTap(const TapSpec& spec, AudioObjectID& tap) {
  Tap made;
  if (const OSStatus status = makeTap(spec, made); status != 0) return status;
  tap = ids_.fresh();
  taps_[tap] = std::move(made);
  // Streams that opened while the tap was made.
  followAppeared();
  return 0;
}

OSStatus PulseBackend::makeTap(const TapSpec& spec, Tap& made) {
  const AudioObjectID process = spec.process;
  // The runs letting taps go are read after the streams (`planTap`).
  TapPlan plan = planTap(streamsOf(process, streams_), sinks_, defaultSink_, tapsBeingReleased());
  while (plan.awaitRelease) {
    Tap going;
    going.process = process;
    going.sink = plan.join->index;
    going.sinkName = plan.join->name;
    if (!awaitRelease(going)) {
      return connected_ ? -static_cast<OSStatus>(PA_ERR_TIMEOUT) : lastError();
    }
    readServerAgain();
    plan = planTap(streamsOf(process, streams_), sinks_, defaultSink_, tapsBeingReleased());
  }
  if (!plan.join && plan.moves.empty()) return -static_cast<OSStatus>(PA_ERR_NOENTITY);

  made.spec = spec;
  made.process = process;
  std::uint32_t module = kNoModule;
  bool joined = plan.join != nullptr;
  if (joined) {
    // Already captured by a live run: this run joins its tap.
    made.sink = plan.join->index;
    made.sinkName = plan.join->name;
  } else {
    // Where each stream played is recorded on the tap itself, for whichever run puts the
    // streams back, and whose tap it is.
    std::vector<std::pair<std::string, std::string>> origins;
    for (const auto& [stream, origin] : plan.origins) {
      origins.emplace_back(kOriginPrefix + std::to_string(stream), originText(origin));
    }
    origins.emplace_back(kProcessKey, std::to_string(process));
    made.sinkName = kTapPrefix + std::to_string(getpid()) + "_" + spec.objectName();
    // The tap is made at the rate and in the format it is to run at: a null sink takes the
    // rate of the first stream moved into it only while nothing reads its monitor, and the
    // tap's reader (tap_reader.h) reads it while the streams move.
    std::vector<Stream> moving;
    for (const Stream& s : streams_) {
      if (std::find(plan.moves.begin(), plan.moves.end(), s.index) != plan.moves.end()) {
        moving.push_back(s);
      }
    }
    const SampleSpec layout = tapSpec(moving, sinks_, defaultSink_);
    std::string layoutArguments = " channels=" + std::to_string(layout.channels);
    if (!layout.format.empty()) layoutArguments += " format=" + layout.format;
    if (layout.rate != 0) layoutArguments += " rate=" + std::to_string(layout.rate);
    module = loadModule("module-null-sink",
                        "sink_name=" + made.sinkName + layoutArguments + " sink_properties=" +
                            deviceProperties(spec.name, policy_.devicePriority, origins));
    if (module == kNoModule) return lastError();
    made.sink = sinkByName(made.sinkName);
    if (made.sink == PA_INVALID_INDEX) {
      const OSStatus status = lastError();
      unloadModule(module);
      return status;
    }
    // The sinks as read just now: another run that captures the process at once may have made
    // a tap too. The first one made is the process's tap, and this run joins it if it is not
    // this run's.
    if (const Sink* first = firstTapOf(sinks_, process); first && first->index != made.sink) {
      unloadModule(module);
      module = kNoModule;
      made.sink = first->index;
      made.sinkName = first->name;
      joined = true;
    }
  }

  // The process's sound no longer plays on its own output while it is captured. A stream
  // that cannot be moved stays; a process none of whose streams could be moved is not
  // captured at all.
  OSStatus failure = 0;
  std::vector<Move> moved;
  {
    RoutingMemory memory(*this);
    {
      // A new tap is read while the streams move in, when they carry much (tap_reader.h); a
      // joined one has long rendered at its readers' latency.
      std::optional<TapReader> reader;
      if (!joined) {
        if (const auto latency = tapReaderLatency(made.sink, plan.moves)) {
          reader.emplace(*this, made.sinkName + kMonitorSuffix, *latency);
        }
      }
      for (std::uint32_t stream : plan.moves) {
        if (const OSStatus status = moveStream(stream, made.sink); status != 0) {
          failure = status;
        } else {
          moved.push_back({stream, made.sink});
        }
      }
    }
    // The reply promises the process's sound in the tap, and a later run decides from where
    // the streams play: the moves are awaited (before the routing memory is put back, which a
    // move that is still under way would write again).
    awaitMoves(moved, streams_);
    memory.restore();
  }
  if (!joined && moved.empty()) {
    unloadModule(module);
    // The server refuses a move with PA_ERR_INVALID when the stream may not be moved (made
    // with DONT_MOVE) or not into that sink (one over its input limit).
    if (failure == -static_cast<OSStatus>(PA_ERR_INVALID)) return kTapStreamsUnmovable;
    return failure != 0 ? failure : -static_cast<OSStatus>(PA_ERR_NOENTITY);
  }
  return 0;
}

bool PulseBackend::carriesProcess(const Tap& tap) {
  // The runs letting taps go are read first: one not seen letting this tap go then either
  // has yet to look for devices on it, and sees this run's, or is done with it, and the tap
  // it unloaded is gone from the streams read next.
  const std::vector<std::string> releasing = tapsBeingReleased();
  return tapCarries(tap.sink, tap.sinkName, streamsOf(tap.process, currentStreams()), releasing);
}

void PulseBackend::awaitMoves(const std::vector<Move>& moves, const std::vector<Stream>& before) {
  const auto deadline = std::chrono::steady_clock::now() + policy_.answerBound;
  for (;;) {
    const std::uint64_t seen = streamChanges_;
    if (movesDone(moves, before, currentStreams()) || !awaitStreamChange(seen, deadline)) return;
  }
}

// A stream of the captured process that opens during the capture joins its tap; a stream of
// any other process that lands in a tap (routing rules follow the captured app's moves) goes
// where it would have gone, the default output.
void PulseBackend::followAppeared() {
  std::vector<std::uint32_t> appeared;
  appeared.swap(appeared_);
  for (std::uint32_t index : appeared) streamAppeared(index);
}

void PulseBackend::streamAppeared(std::uint32_t index) {
  // A server may announce a stream before it has linked it to its sink (PipeWire): where it
  // plays decides whether it may be taken, so its link is awaited, within the answer bound.
  const auto deadline = std::chrono::steady_clock::now() + policy_.answerBound;
  std::optional<Stream> s;
  for (;;) {
    const std::uint64_t seen = streamChanges_;
    s = streamInfo(index);
    if (!s || s->sink != PA_INVALID_INDEX || !awaitStreamChange(seen, deadline)) break;
  }
  if (!s) return;
  std::vector<HeldTap> held;
  for (const auto& [id, tap] : taps_) held.push_back({tap.sink, tap.process});
  const std::string defaultSink = defaultSinkName();
  if ((s->sink != PA_INVALID_INDEX && !sinkAt(sinks_, s->sink)) ||
      std::none_of(sinks_.begin(), sinks_.end(),
                   [&](const Sink& sink) { return sink.name == defaultSink; })) {
    sinks_ = currentSinks();
  }
  const auto to = appearedStreamSink(*s, processObjectFor(*s), held, sinks_, defaultSink);
  if (!to) return;
  // The tap holds no record of it: it goes back to the default output.
  RoutingMemory memory(*this);
  moveStream(s->index, *to);
  memory.restore();
}

OSStatus PulseBackend::destroyTap(AudioObjectID id) {
  auto it = taps_.find(id);
  if (it == taps_.end()) return kBadObject;
  const Tap tap = std::move(it->second);
  taps_.erase(it);

  // Another run's capture device still reads the tap: it stays, and the last run out puts the
  // streams back.
  if (readByOtherRuns(tap.sinkName)) return 0;
  std::vector<Stream> streams;
  std::vector<Sink> sinks;
  std::string defaultSink;
  readServer(streams, sinks, defaultSink);
  for (const Sink& s : sinks) {
    if (s.name == tap.sinkName) return release(s, streams, sinks, defaultSink) ? 0 : lastError();
  }
  return kBadObject;
}

OSStatus PulseBackend::createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) {
  const auto found = taps_.find(spec.tap);
  if (found == taps_.end()) return kBadObject;
  Tap& tap = found->second;
  // The run that is last out of a tap says it is letting it go, then lets it go unless it
  // sees another run's capture device on it (`release`). A device made before it looked keeps
  // the tap; one made after it looked goes with the tap, and one made after the tap had gone
  // is refused. Either way this run sees the tap carry nothing (`tapCarries`): a run says it
  // is letting it go, or the tap has gone. It gives up that tap, waits until the release has
  // shown (the tap gone, or carrying the process again: what the releasing runs owe, within
  // the answer bound), and captures the process again from where its streams then play. Each
  // try follows a release of the tap it tried.
  for (;;) {
    Aggregate made;
    const OSStatus status = loadCaptureDevice(spec, tap, made);
    const bool holds = carriesProcess(tap);
    if (status == 0 && holds) {
      device = ids_.fresh();
      aggregates_[device] = std::move(made);
      return 0;
    }
    for (auto m = made.modules.rbegin(); m != made.modules.rend(); ++m) unloadModule(*m);
    if (!connected_) return lastError();
    if (holds) return status;  // refused for another reason than the tap's release
    if (!awaitRelease(tap)) return status != 0 ? status : -static_cast<OSStatus>(PA_ERR_NOENTITY);
    readServerAgain();
    Tap again;
    if (const OSStatus remade = makeTap(tap.spec, again); remade != 0) return remade;
    tap = std::move(again);
  }
}

bool PulseBackend::awaitRelease(const Tap& tap) {
  const auto deadline = std::chrono::steady_clock::now() + policy_.answerBound;
  for (;;) {
    const std::uint64_t seen = streamChanges_;
    const std::vector<Sink> sinks = currentSinks();
    if (!connected_) return false;
    if (!sinkAt(sinks, tap.sink) || carriesProcess(tap)) return true;
    if (!awaitStreamChange(seen, deadline)) return false;
  }
}

OSStatus PulseBackend::loadCaptureDevice(const CaptureDeviceSpec& spec, const Tap& tap,
                                         Aggregate& made) {
  made.inputName = kInputPrefix + spec.uid;
  const std::uint32_t source = loadModule(
      "module-remap-source",
      "master=" + quoted(tap.sinkName + kMonitorSuffix) + " source_name=" + made.inputName +
          " source_properties=" +
          deviceProperties(spec.name, policy_.devicePriority, {{kTapKey, tap.sinkName}}));
  if (source == kNoModule) return lastError();
  made.modules.push_back(source);
  if (!spec.outputUid.empty()) {
    const std::uint32_t sink =
        loadModule("module-remap-sink",
                   "master=" + quoted(spec.outputUid) + " sink_name=" + kOutputPrefix + spec.uid +
                       " sink_properties=" + deviceProperties(spec.name, policy_.devicePriority));
    if (sink == kNoModule) return lastError();
    made.modules.push_back(sink);
  }
  return 0;
}

OSStatus PulseBackend::destroyCaptureDevice(AudioObjectID id) {
  auto it = aggregates_.find(id);
  if (it == aggregates_.end()) return kBadObject;
  endReaders(it->second.modules, currentSources());
  OSStatus status = 0;
  for (auto m = it->second.modules.rbegin(); m != it->second.modules.rend(); ++m) {
    if (!unloadModule(*m) && status == 0) status = lastError();
  }
  aggregates_.erase(it);
  return status;
}

}  // namespace earshot::pulse
