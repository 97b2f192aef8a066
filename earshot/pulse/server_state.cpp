// The server's state as earshot sees it: streams (and whose they truly are), sinks, sources,
// the default sink; the snapshot built from them; and the sweep of what killed runs left.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "earshot/linux/posix_platform.h"
#include "pulse_audio.h"
#include "pulse_names.h"

namespace earshot::pulse {
namespace {

std::string property(const pa_proplist* p, const char* key) {
  const char* v = pa_proplist_gets(p, key);
  return v ? v : "";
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
  s.application = property(info->proplist, PA_PROP_APPLICATION_NAME);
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

void collectSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol != 0 || !info) return;
  static_cast<std::vector<Sink>*>(data)->push_back({info->index, info->name ? info->name : "",
                                                    info->description ? info->description : "",
                                                    info->owner_module});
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

pid_t pidIn(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() ? static_cast<pid_t>(value) : 0;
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

// A capture device lives while its owner does; a tap while its owner does or a live capture
// device reads it (a second run of the same app shares the first run's tap); a capture
// device's output while its input lives. What does not live is unloaded, inputs first.
bool PulseBackend::sweep(const std::vector<Source>& sources) {
  std::set<std::string> liveInputs, readTaps;
  std::vector<std::uint32_t> stale;
  for (const Source& s : sources) {
    if (!s.name.starts_with(kInputPrefix) || s.monitor) continue;
    if (ownerAlive(pidIn(s.owner))) {
      liveInputs.insert(s.name.substr(std::strlen(kInputPrefix)));
      readTaps.insert(s.tap);
    } else {
      stale.push_back(s.ownerModule);
    }
  }
  for (const Source& s : sources) {
    if (!s.monitor || !s.name.ends_with(kMonitorSuffix)) continue;
    const std::string sink = s.name.substr(0, s.name.size() - std::strlen(kMonitorSuffix));
    if (sink.starts_with(kOutputPrefix)) {
      if (!liveInputs.count(sink.substr(std::strlen(kOutputPrefix)))) {
        stale.push_back(s.ownerModule);
      }
    } else if (sink.starts_with(kTapPrefix)) {
      const pid_t owner = pidIn(sink.substr(std::strlen(kTapPrefix)));
      if (!ownerAlive(owner) && !readTaps.count(sink)) stale.push_back(s.ownerModule);
    }
  }
  bool any = false;
  for (std::uint32_t module : stale) {
    if (module != PA_INVALID_INDEX) any = unloadModule(module) || any;
  }
  return any;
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
  if (sweep(sources)) {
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
