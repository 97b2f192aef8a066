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
  const AudioObjectID process = spec.process;
  const TapPlan plan = planTap(streamsOf(process, streams_), sinks_, defaultSink_);
  if (!plan.join && plan.moves.empty()) return -static_cast<OSStatus>(PA_ERR_NOENTITY);

  Tap made;
  made.process = process;
  std::uint32_t module = kNoModule;
  if (plan.join) {
    // Already captured by a live run: this run joins its tap.
    made.sink = plan.join->index;
    made.sinkName = plan.join->name;
  } else {
    // Where each stream played is recorded on the tap itself, for whichever run puts the
    // streams back.
    std::vector<std::pair<std::string, std::string>> origins;
    for (const auto& [stream, origin] : plan.origins) {
      origins.emplace_back(kOriginPrefix + std::to_string(stream), originText(origin));
    }
    made.sinkName = kTapPrefix + std::to_string(getpid()) + "_" + spec.objectName();
    module = loadModule("module-null-sink",
                        "sink_name=" + made.sinkName + " channels=2 sink_properties=" +
                            deviceProperties(spec.name, policy_.devicePriority, origins));
    if (module == kNoModule) return lastError();
    made.sink = sinkByName(made.sinkName);
    if (made.sink == PA_INVALID_INDEX) {
      const OSStatus status = lastError();
      unloadModule(module);
      return status;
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
      if (!plan.join) {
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
  if (!plan.join && moved.empty()) {
    unloadModule(module);
    return failure != 0 ? failure : -static_cast<OSStatus>(PA_ERR_NOENTITY);
  }

  tap = ids_.fresh();
  taps_[tap] = std::move(made);
  // Streams that opened while the tap was made.
  followAppeared();
  return 0;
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
  for (auto& [id, tap] : taps_) {
    std::uint32_t to = PA_INVALID_INDEX;
    const bool ofProcess = processObjectFor(*s) == tap.process;
    if (s->sink == tap.sink && !ofProcess) {
      to = sinkByName(defaultSinkName());
    } else if (ofProcess && s->sink != tap.sink) {
      // Not linked yet: it will play on the default output.
      const std::uint32_t where =
          s->sink != PA_INVALID_INDEX ? s->sink : sinkByName(defaultSinkName());
      const Sink* sink = sinkAt(sinks_, where);
      if (!sink) {
        sinks_ = currentSinks();
        sink = sinkAt(sinks_, where);
      }
      if (!sink || !earshotSink(*sink)) to = tap.sink;
    }
    if (to == PA_INVALID_INDEX) continue;
    // The tap holds no record of it: it goes back to the default output.
    RoutingMemory memory(*this);
    moveStream(s->index, to);
    memory.restore();
    return;
  }
}

OSStatus PulseBackend::destroyTap(AudioObjectID id) {
  auto it = taps_.find(id);
  if (it == taps_.end()) return kBadObject;
  const Tap tap = std::move(it->second);
  taps_.erase(it);

  // Another run's capture device still reads the tap: it stays, and the last run out puts the
  // streams back.
  const std::vector<Source> sources = currentSources();
  std::set<pid_t> live;
  for (pid_t owner : ownersNamed(sources)) {
    if (owner != getpid() && ownerAlive(owner)) live.insert(owner);
  }
  if (readByOthers(sources, tap.sinkName, getpid(), live)) return 0;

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
  const Tap& tap = found->second;

  Aggregate made;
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
    if (sink == kNoModule) {
      const OSStatus status = lastError();
      unloadModule(source);
      return status;
    }
    made.modules.push_back(sink);
  }
  device = ids_.fresh();
  aggregates_[device] = std::move(made);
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
