// The server's state as earshot sees it: streams (and whose they truly are), sinks, sources,
// the default sink; the snapshot built from them; and the sweep of what killed runs left.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "earshot/linux/posix_platform.h"
#include "pulse_audio.h"
#include "pulse_names.h"
#include "routing_memory.h"
#include "tap_plan.h"

namespace earshot::pulse {
namespace {

SampleSpec specOf(const pa_sample_spec& spec) {
  const char* format = pa_sample_format_to_string(spec.format);
  return {format ? format : "", spec.rate, spec.channels};
}

std::string property(const pa_proplist* p, const char* key) {
  const char* v = pa_proplist_gets(p, key);
  return v ? v : "";
}

// A property's bytes as the client set them, whatever they are: a name that is not valid
// UTF-8 or holds a zero byte is still the client's name (the string reader refuses both).
std::string rawProperty(const pa_proplist* p, const char* key) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (pa_proplist_get(p, key, &data, &size) != 0 || !data) return "";
  std::string value(static_cast<const char*>(data), size);
  if (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

// A sink-input list or info request's answer, read into `streams`; `host` decides whose claims
// hold.
struct StreamReading {
  std::vector<Stream>* streams;
  HostFacts* host;
};

void readStream(const pa_sink_input_info* info, HostFacts* host, std::vector<Stream>& out) {
  // Streams that no client owns belong to modules (loopbacks, virtual sinks), not to apps.
  if (info->client == PA_INVALID_INDEX) return;
  Stream s;
  s.index = info->index;
  s.sink = info->sink;
  s.corked = info->corked != 0;
  s.spec = specOf(info->sample_spec);
  s.application = rawProperty(info->proplist, PA_PROP_APPLICATION_NAME);
  if (s.application.empty())
    s.application = rawProperty(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (host) {
    s.pid = claimedPid({property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                        property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                        property(info->proplist, PA_PROP_APPLICATION_PROCESS_HOST),
                        property(info->proplist, PA_PROP_APPLICATION_PROCESS_MACHINE_ID)},
                       *host);
  }
  out.push_back(s);
}

// Sink-input list and info callback: collects the streams into a vector of them.
void collectStream(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  const auto* reading = static_cast<StreamReading*>(data);
  if (eol == 0 && info) readStream(info, reading->host, *reading->streams);
}

// The origins a tap's maker recorded on its sink, one property per stream.
std::map<std::uint32_t, StreamOrigin> originsIn(const pa_proplist* p) {
  std::map<std::uint32_t, StreamOrigin> origins;
  void* state = nullptr;
  const std::size_t prefix = kOriginPrefix.size();
  while (const char* key = pa_proplist_iterate(p, &state)) {
    const std::string_view k(key);
    if (!k.starts_with(kOriginPrefix) || k.size() == prefix) continue;
    char* end = nullptr;
    const unsigned long stream = std::strtoul(key + prefix, &end, 10);
    if (*end != '\0' || stream > 0xFFFFFFFFul) continue;
    if (auto origin = parseOrigin(property(p, key))) {
      origins[static_cast<std::uint32_t>(stream)] = std::move(*origin);
    }
  }
  return origins;
}

void collectSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol != 0 || !info) return;
  Sink s{info->index,
         info->name ? info->name : "",
         info->description ? info->description : "",
         info->owner_module,
         {},
         std::chrono::microseconds(info->latency),
         specOf(info->sample_spec)};
  if (s.name.starts_with(kTapPrefix)) {
    s.origins = originsIn(info->proplist);
    s.process = decimal(property(info->proplist, kProcessKey)).value_or(0);
  }
  static_cast<std::vector<Sink>*>(data)->push_back(std::move(s));
}

void collectSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol != 0 || !info) return;
  Source s;
  s.index = info->index;
  s.name = info->name ? info->name : "";
  s.description = info->description ? info->description : "";
  s.channels = info->channel_map.channels;
  s.ownerModule = info->owner_module;
  s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  s.owner = property(info->proplist, kOwnerKey);
  s.tap = property(info->proplist, kTapKey);
  static_cast<std::vector<Source>*>(data)->push_back(std::move(s));
}

void collectDefaultSink(pa_context*, const pa_server_info* info, void* data) {
  if (info && info->default_sink_name) *static_cast<std::string*>(data) = info->default_sink_name;
}

void sortByIndex(std::vector<Stream>& streams) {
  std::sort(streams.begin(), streams.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
}

}  // namespace

OutputStream outputStreamOf(const Stream& stream) {
  return {stream.index, stream.pid, stream.application, !stream.corked};
}

AudioObjectID processObjectFor(const Stream& stream) {
  return processOf(outputStreamOf(stream)).id;
}

std::vector<Stream> PulseBackend::currentStreams() {
  std::vector<Stream> streams;
  StreamReading reading{&streams, host_};
  wait(pa_context_get_sink_input_info_list(context_, &collectStream, &reading));
  sortByIndex(streams);
  return streams;
}

std::optional<Stream> PulseBackend::streamInfo(std::uint32_t index) {
  std::vector<Stream> found;
  StreamReading reading{&found, host_};
  wait(pa_context_get_sink_input_info(context_, index, &collectStream, &reading));
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Sink> PulseBackend::currentSinks() {
  std::vector<Sink> sinks;
  wait(pa_context_get_sink_info_list(context_, &collectSink, &sinks));
  return sinks;
}

std::vector<Source> PulseBackend::currentSources() {
  std::vector<Source> sources;
  wait(pa_context_get_source_info_list(context_, &collectSource, &sources));
  return sources;
}

std::string PulseBackend::defaultSinkName() {
  std::string name;
  wait(pa_context_get_server_info(context_, &collectDefaultSink, &name));
  return name;
}

std::vector<std::string> PulseBackend::tapsBeingReleased() {
  std::vector<std::string> taps;
  wait(pa_context_get_client_info_list(
      context_,
      [](pa_context*, const pa_client_info* info, int eol, void* data) {
        if (eol != 0 || !info) return;
        if (std::string tap = property(info->proplist, kReleasingKey); !tap.empty()) {
          static_cast<std::vector<std::string>*>(data)->push_back(std::move(tap));
        }
      },
      &taps));
  return taps;
}

void PulseBackend::readServer(std::vector<Stream>& streams, std::vector<Sink>& sinks,
                              std::string& defaultSink) {
  StreamReading reading{&streams, host_};
  waitAll({pa_context_get_sink_input_info_list(context_, &collectStream, &reading),
           pa_context_get_sink_info_list(context_, &collectSink, &sinks),
           pa_context_get_server_info(context_, &collectDefaultSink, &defaultSink)});
  sortByIndex(streams);
}

void PulseBackend::readServerAgain() {
  streams_.clear();
  sinks_.clear();
  defaultSink_.clear();
  readServer(streams_, sinks_, defaultSink_);
}

bool PulseBackend::release(const Sink& tap, const std::vector<Stream>& streams,
                           const std::vector<Sink>& sinks, const std::string& defaultSink) {
  // Runs that leave a tap at once may each find themselves its last one out. From the moment
  // this run says it is letting the tap go, what the tap holds is no promise to a run that
  // makes a device on it (`tapCarries`): a device made before this run looks keeps the tap,
  // and one made after it looked is refused, or sees the tap gone.
  sayReleasing(tap.name);
  if (readByOtherRuns(tap.name)) {
    sayReleasing("");
    return true;
  }
  {
    RoutingMemory memory(*this);
    std::vector<Move> moved;
    for (const Move& m : returnMoves(tap, streams, sinks, defaultSink)) {
      if (moveStream(m.stream, m.sink) == 0) moved.push_back(m);
    }
    // Each stream plays where it goes back before the tap goes, as a capture's moves are
    // awaited (see `awaitMoves`).
    awaitMoves(moved, streams);
    memory.restore();
  }
  const bool unloaded = unloadModule(tap.ownerModule);
  sayReleasing("");
  return unloaded;
}

bool PulseBackend::readByOtherRuns(const std::string& tap) {
  const std::vector<Source> sources = currentSources();
  std::set<pid_t> live;
  for (pid_t owner : ownersNamed(sources)) {
    if (owner != getpid() && ownerAlive(owner)) live.insert(owner);
  }
  return readByOthers(sources, tap, getpid(), live);
}

bool PulseBackend::sweep(const std::vector<Source>& sources, const std::vector<Stream>& streams) {
  std::set<pid_t> live;
  for (pid_t owner : ownersNamed(sources)) {
    if (ownerAlive(owner)) live.insert(owner);
  }
  const Leftovers left = leftovers(sources, live);
  if (left.modules.empty()) return false;
  endReaders(left.modules, sources);
  std::set<std::uint32_t> unloaded;
  if (!left.taps.empty()) {
    // The killed run's taps hold streams that go back where they played, as its release would
    // have put them.
    std::vector<Sink> sinks;
    std::string defaultSink;
    waitAll({pa_context_get_sink_info_list(context_, &collectSink, &sinks),
             pa_context_get_server_info(context_, &collectDefaultSink, &defaultSink)});
    for (const Sink& s : sinks) {
      if (std::find(left.taps.begin(), left.taps.end(), s.name) == left.taps.end()) continue;
      release(s, streams, sinks, defaultSink);
      unloaded.insert(s.ownerModule);
    }
  }
  for (std::uint32_t module : left.modules) {
    if (!unloaded.count(module)) unloadModule(module);
  }
  return true;
}

// One round of requests: the streams and the sources for every run; the default sink and the
// sinks only for a capture. A capture subscribes first, so that streams opened meanwhile are
// queued.
void PulseBackend::readState(bool capture) {
  std::vector<Stream> streams;
  std::vector<Source> sources;
  std::vector<Sink> sinks;
  std::string defaultSink;
  StreamReading reading{&streams, host_};
  std::vector<pa_operation*> operations = {
      pa_context_get_sink_input_info_list(context_, &collectStream, &reading),
      pa_context_get_source_info_list(context_, &collectSource, &sources),
  };
  if (capture) {
    operations.push_back(pa_context_get_server_info(context_, &collectDefaultSink, &defaultSink));
    operations.push_back(pa_context_get_sink_info_list(context_, &collectSink, &sinks));
  }
  waitAll(operations);
  if (sweep(sources, streams)) {
    // Removed sinks moved their streams elsewhere; the state is read again.
    streams.clear();
    sources.clear();
    sinks.clear();
    operations = {
        pa_context_get_sink_input_info_list(context_, &collectStream, &reading),
        pa_context_get_source_info_list(context_, &collectSource, &sources),
    };
    if (capture)
      operations.push_back(pa_context_get_sink_info_list(context_, &collectSink, &sinks));
    waitAll(operations);
  }

  state_ = AudioSnapshot{};
  for (const Sink& s : sinks) {
    state_.devices.push_back({deviceObjectID(s.index), s.name, s.description, 0});
    if (s.name == defaultSink) state_.defaultOutput = deviceObjectID(s.index);
  }
  for (const Source& s : sources) {
    // Monitors would offer every output as an input.
    if (s.monitor) continue;
    state_.devices.push_back({inputDeviceObjectID(s.index), s.name, s.description, s.channels});
  }
  sortByIndex(streams);
  streams_ = std::move(streams);
  sinks_ = std::move(sinks);
  defaultSink_ = std::move(defaultSink);
  std::vector<OutputStream> outputs;
  for (const Stream& s : streams_) outputs.push_back(outputStreamOf(s));
  state_.processes = processesOf(outputs);
}

}  // namespace earshot::pulse
