#include "pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "earshot/audio_objects.h"
#include "earshot/linux/posix_platform.h"

namespace earshot::pulse {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr OSStatus kBadObject = static_cast<OSStatus>(0x216F626A);  // '!obj'

// Object IDs: the kind in the high bits, the server's own number below.
constexpr AudioObjectID kProcessByPid = 0x40000000;
constexpr AudioObjectID kProcessByStream = 0x50000000;
constexpr AudioObjectID kSinkBase = 0x20000000;
constexpr AudioObjectID kSourceBase = 0x30000000;

constexpr char kOwnerProperty[] = "quillmere.owner=";
constexpr char kTapPrefix[] = "quillmere_tap_";
constexpr char kInputPrefix[] = "quillmere_input_";
constexpr char kOutputPrefix[] = "quillmere_output_";

std::string ownerProperties(const std::string& description) {
  return "'device.description=\"" + description + "\" " + kOwnerProperty +
         std::to_string(getpid()) + "'";
}

// A module argument value as one quoted token, whatever it holds: device names come from the
// server and must not add arguments of their own.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// True while the process that made a module still runs.
bool ownerAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char name[256] = {};
  linux_backend::ProcNames().procName(static_cast<std::uint32_t>(pid), name, sizeof name);
  return std::strncmp(name, "earshot", 7) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void readStream(const pa_sink_input_info* info, std::vector<PulseBackend::Stream>& out) {
  // Streams that no client owns belong to modules (loopbacks, virtual sinks), not to apps.
  if (info->client == PA_INVALID_INDEX) return;
  PulseBackend::Stream s{info->index, info->sink, info->corked != 0, false, 0};
  if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(pid, &end, 10);
    if (end != pid && *end == '\0' && value <= 0xFFFFFFFFul) {
      s.hasPid = true;
      s.pid = static_cast<std::uint32_t>(value);
    }
  }
  out.push_back(s);
}

// Sink-input list and info callback: collects the streams into a vector of them.
void collectStream(pa_context*, const pa_sink_input_info* info, int eol, void* streams) {
  if (eol == 0 && info) readStream(info, *static_cast<std::vector<PulseBackend::Stream>*>(streams));
}

void sortByIndex(std::vector<PulseBackend::Stream>& streams) {
  std::sort(streams.begin(), streams.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
}

// A device from a sink's or a source's information; sinks have no input channels.
template <typename Info>
DeviceInfo deviceOf(const Info& info, AudioObjectID base, bool isSink) {
  return {base | info.index, info.name ? info.name : "", info.description ? info.description : "",
          isSink ? 0u : info.channel_map.channels};
}

}  // namespace

AudioObjectID processObjectFor(const PulseBackend::Stream& stream) {
  if (stream.hasPid && stream.pid < 0x10000000) return kProcessByPid | stream.pid;
  return kProcessByStream | (stream.index & 0x0FFFFFFF);
}

PulseBackend::PulseBackend() {
  loop_ = pa_mainloop_new();
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "earshot");
  connected_ = context_ && connect();
  if (!connected_) return;
  // What earlier runs left behind when they were killed is removed before it is listed.
  const std::vector<std::uint32_t> stale = readState();
  if (stale.empty()) return;
  for (std::uint32_t module : stale) unloadModule(module);
  readState();
}

std::unique_ptr<AudioBackend> open(const BackendContext&) {
  auto backend = std::make_unique<PulseBackend>();
  if (!backend->connected()) return nullptr;
  return backend;
}

PulseBackend::~PulseBackend() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool PulseBackend::connect() {
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0) {
      return false;
    }
  }
}

bool PulseBackend::wait(pa_operation* operation) {
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

OSStatus PulseBackend::lastError() const {
  const int error = context_ ? pa_context_errno(context_) : 0;
  return error > 0 ? -error : -static_cast<OSStatus>(PA_ERR_UNKNOWN);
}

std::uint32_t PulseBackend::loadModule(const std::string& name, const std::string& arguments) {
  std::uint32_t index = PA_INVALID_INDEX;
  wait(pa_context_load_module(
      context_, name.c_str(), arguments.c_str(),
      [](pa_context*, std::uint32_t idx, void* data) { *static_cast<std::uint32_t*>(data) = idx; },
      &index));
  return index;
}

bool PulseBackend::moveStream(std::uint32_t stream, std::uint32_t sink) {
  int success = 0;
  wait(pa_context_move_sink_input_by_index(
      context_, stream, sink,
      [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; }, &success));
  return success != 0;
}

bool PulseBackend::unloadModule(std::uint32_t module) {
  int success = 0;
  wait(pa_context_unload_module(
      context_, module, [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; },
      &success));
  return success != 0;
}

std::vector<PulseBackend::Stream> PulseBackend::currentStreams() {
  std::vector<Stream> streams;
  wait(pa_context_get_sink_input_info_list(context_, &collectStream, &streams));
  sortByIndex(streams);
  return streams;
}

bool PulseBackend::waitAll(const std::vector<pa_operation*>& operations) {
  bool all = true;
  for (pa_operation* operation : operations) all = wait(operation) && all;
  return all;
}

// Reads the server's state in one round of requests: modules, default sink, sinks, sources
// and streams. Returns the modules that earlier runs' killed captures left behind.
std::vector<std::uint32_t> PulseBackend::readState() {
  struct Module {
    std::uint32_t index;
    std::string name;
    std::string argument;
  };
  std::vector<Module> modules;
  std::string defaultSink;
  std::vector<DeviceInfo> sinks;
  std::vector<DeviceInfo> sources;
  std::vector<Stream> streams;
  waitAll({
      pa_context_get_module_info_list(
          context_,
          [](pa_context*, const pa_module_info* info, int eol, void* data) {
            if (eol != 0 || !info || !info->argument) return;
            static_cast<std::vector<Module>*>(data)->push_back(
                {info->index, info->name ? info->name : "", info->argument});
          },
          &modules),
      pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* data) {
            if (info && info->default_sink_name) {
              *static_cast<std::string*>(data) = info->default_sink_name;
            }
          },
          &defaultSink),
      pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            if (eol != 0 || !info) return;
            static_cast<std::vector<DeviceInfo>*>(data)->push_back(
                deviceOf(*info, kSinkBase, true));
          },
          &sinks),
      pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            // Monitors would offer every output as an input.
            if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
            static_cast<std::vector<DeviceInfo>*>(data)->push_back(
                deviceOf(*info, kSourceBase, false));
          },
          &sources),
      pa_context_get_sink_input_info_list(context_, &collectStream, &streams),
  });
  state_ = AudioSnapshot{};
  for (const DeviceInfo& d : sinks) {
    if (d.uid == defaultSink) state_.defaultOutput = d.id;
  }
  state_.devices = std::move(sinks);
  state_.devices.insert(state_.devices.end(), sources.begin(), sources.end());
  sortByIndex(streams);
  streams_ = std::move(streams);
  for (const Stream& s : streams_) {
    const AudioObjectID id = processObjectFor(s);
    auto it = std::find_if(state_.processes.begin(), state_.processes.end(),
                           [id](const ProcessInfo& p) { return p.id == id; });
    if (it == state_.processes.end()) {
      state_.processes.push_back({id, s.hasPid ? s.pid : 0, false, ""});
      it = state_.processes.end() - 1;
    }
    it->runningOutput = it->runningOutput || !s.corked;
  }

  // Capture devices go before the taps they read from.
  std::stable_partition(modules.begin(), modules.end(),
                        [](const Module& m) { return m.name != "module-null-sink"; });
  std::vector<std::uint32_t> stale;
  for (const Module& m : modules) {
    const std::size_t at = m.argument.find(kOwnerProperty);
    if (at == std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(
        std::strtol(m.argument.c_str() + at + std::strlen(kOwnerProperty), nullptr, 10));
    if (!ownerAlive(owner)) stale.push_back(m.index);
  }
  return stale;
}

std::vector<const PulseBackend::Stream*> PulseBackend::streamsOf(AudioObjectID process) const {
  std::vector<const Stream*> out;
  for (const Stream& s : streams_) {
    if (processObjectFor(s) == process) out.push_back(&s);
  }
  return out;
}

OSStatus PulseBackend::createTap(const TapDescription& description, AudioObjectID& tap) {
  const AudioObjectID process = description.processes.front();
  const std::vector<const Stream*> streams = streamsOf(process);
  if (streams.empty()) return -static_cast<OSStatus>(PA_ERR_NOENTITY);

  Tap made{PA_INVALID_INDEX, PA_INVALID_INDEX, kTapPrefix + lower(description.uuid), process, {}};
  made.module = loadModule("module-null-sink",
                           "sink_name=" + made.sinkName +
                               " channels=2 sink_properties=" + ownerProperties(description.name));
  if (made.module == PA_INVALID_INDEX) return lastError();
  wait(pa_context_get_sink_info_by_name(
      context_, made.sinkName.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol == 0 && info) *static_cast<std::uint32_t*>(data) = info->index;
      },
      &made.sink));
  if (made.sink == PA_INVALID_INDEX) {
    const OSStatus status = lastError();
    unloadModule(made.module);
    return status;
  }
  // The process's sound no longer plays on its own output while it is captured.
  for (const Stream* s : streams) {
    if (moveStream(s->index, made.sink)) made.moved[s->index] = s->sink;
  }
  // Streams the process opens from now on follow.
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_NEW) {
          static_cast<std::vector<std::uint32_t>*>(data)->push_back(index);
        }
      },
      &appeared_);
  wait(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));

  tap = nextObject_++;
  taps_[tap] = std::move(made);
  return 0;
}

void PulseBackend::streamAppeared(std::uint32_t index) {
  std::vector<Stream> found;
  wait(pa_context_get_sink_input_info(context_, index, &collectStream, &found));
  if (found.empty()) return;
  const Stream& s = found.front();
  for (auto& [id, tap] : taps_) {
    if (processObjectFor(s) != tap.process || s.sink == tap.sink) continue;
    if (moveStream(s.index, tap.sink)) tap.moved[s.index] = s.sink;
  }
}

OSStatus PulseBackend::destroyTap(AudioObjectID id) {
  auto it = taps_.find(id);
  if (it == taps_.end()) return kBadObject;
  Tap tap = std::move(it->second);
  taps_.erase(it);
  std::vector<std::uint32_t> sinks;
  wait(pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol == 0 && info)
          static_cast<std::vector<std::uint32_t>*>(data)->push_back(info->index);
      },
      &sinks));
  // Each stream goes back to its own sink when both still exist; one that ended is normal.
  for (const Stream& s : currentStreams()) {
    auto moved = tap.moved.find(s.index);
    if (moved == tap.moved.end() || s.sink != tap.sink) continue;
    if (std::find(sinks.begin(), sinks.end(), moved->second) != sinks.end()) {
      moveStream(s.index, moved->second);
    }
  }
  return unloadModule(tap.module) ? 0 : lastError();
}

OSStatus PulseBackend::createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) {
  const auto found = taps_.find(spec.tap);
  if (found == taps_.end()) return kBadObject;
  const Tap& tap = found->second;

  Aggregate made;
  const std::uint32_t source =
      loadModule("module-remap-source", "master=" + quoted(tap.sinkName + ".monitor") +
                                            " source_name=" + kInputPrefix + spec.uid +
                                            " source_properties=" + ownerProperties(spec.name));
  if (source == PA_INVALID_INDEX) return lastError();
  made.modules.push_back(source);
  if (!spec.outputUid.empty()) {
    const std::uint32_t sink = loadModule(
        "module-remap-sink", "master=" + quoted(spec.outputUid) + " sink_name=" + kOutputPrefix +
                                 spec.uid + " sink_properties=" + ownerProperties(spec.name));
    if (sink == PA_INVALID_INDEX) {
      const OSStatus status = lastError();
      unloadModule(source);
      return status;
    }
    made.modules.push_back(sink);
  }
  device = nextObject_++;
  aggregates_[device] = std::move(made);
  return 0;
}

OSStatus PulseBackend::destroyCaptureDevice(AudioObjectID id) {
  auto it = aggregates_.find(id);
  if (it == aggregates_.end()) return kBadObject;
  OSStatus status = 0;
  for (auto m = it->second.modules.rbegin(); m != it->second.modules.rend(); ++m) {
    if (!unloadModule(*m) && status == 0) status = lastError();
  }
  aggregates_.erase(it);
  return status;
}

int PulseBackend::serveUntilReadable(const std::vector<int>& fds) {
  if (!connected_) return -1;
  struct Watch {
    int* ready;
    int index;
  };
  int ready = -1;
  std::vector<Watch> watches;
  watches.reserve(fds.size());
  std::vector<pa_io_event*> events;
  pa_mainloop_api* api = pa_mainloop_get_api(loop_);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    watches.push_back({&ready, static_cast<int>(i)});
    events.push_back(api->io_new(
        api, fds[i],
        static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP |
                                         PA_IO_EVENT_ERROR),
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
          auto* watch = static_cast<Watch*>(data);
          if (*watch->ready < 0) *watch->ready = watch->index;
        },
        &watches.back()));
  }
  bool alive = true;
  while (ready < 0 && alive) {
    alive = pa_mainloop_iterate(loop_, 1, nullptr) >= 0 &&
            PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    std::vector<std::uint32_t> appeared;
    appeared.swap(appeared_);
    if (alive) {
      for (std::uint32_t index : appeared) streamAppeared(index);
    }
  }
  for (pa_io_event* event : events) api->io_free(event);
  if (ready < 0) connected_ = false;
  return ready;
}

}  // namespace earshot::pulse
