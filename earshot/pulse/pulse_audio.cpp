#include "pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/linux/random_uuid.h"
#include "earshot/audio_objects.h"

namespace earshot::pulse {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr OSStatus kBadObject = static_cast<OSStatus>(0x216F626A);        // '!obj'
constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(0x77686F3F);  // 'who?'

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

const std::string* stringMember(const Value& v, const std::string& key) {
  const Value* member = v.find(key);
  return member ? std::get_if<std::string>(&member->data) : nullptr;
}

// The "uid" of the first entry of the array member `key`.
const std::string* firstUid(const Value& v, const std::string& key) {
  const Value* member = v.find(key);
  const Array* entries = member ? std::get_if<Array>(&member->data) : nullptr;
  if (!entries || entries->empty()) return nullptr;
  return stringMember(entries->front(), "uid");
}

void readStream(const pa_sink_input_info* info, std::vector<PulseAudioHardware::Stream>& out) {
  // Streams that no client owns belong to modules (loopbacks, virtual sinks), not to apps.
  if (info->client == PA_INVALID_INDEX) return;
  PulseAudioHardware::Stream s{info->index, info->sink, info->corked != 0, false, 0};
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
  if (eol == 0 && info)
    readStream(info, *static_cast<std::vector<PulseAudioHardware::Stream>*>(streams));
}

void sortByIndex(std::vector<PulseAudioHardware::Stream>& streams) {
  std::sort(streams.begin(), streams.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
}

// A device from a sink's or a source's information.
template <typename Info>
PulseAudioHardware::Device deviceOf(const Info& info, AudioObjectID base, bool isSink) {
  return {base | info.index,
          isSink,
          info.index,
          info.name ? info.name : "",
          info.description ? info.description : "",
          info.channel_map.channels};
}

}  // namespace

AudioObjectID processObjectFor(const PulseAudioHardware::Stream& stream) {
  if (stream.hasPid && stream.pid < 0x10000000) return kProcessByPid | stream.pid;
  return kProcessByStream | (stream.index & 0x0FFFFFFF);
}

PulseAudioHardware::PulseAudioHardware(linux_backend::TerminationSignals& signals)
    : signals_(signals) {
  loop_ = pa_mainloop_new();
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "earshot");
  connected_ = context_ && connect();
  if (!connected_) return;
  // What earlier runs left behind when they were killed is removed before it is listed.
  const std::vector<std::uint32_t> stale = snapshot();
  if (stale.empty()) return;
  for (std::uint32_t module : stale) unloadModule(module);
  snapshot();
}

PulseAudioHardware::~PulseAudioHardware() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool PulseAudioHardware::connect() {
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

bool PulseAudioHardware::wait(pa_operation* operation) {
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

OSStatus PulseAudioHardware::lastError() const {
  const int error = context_ ? pa_context_errno(context_) : 0;
  return error > 0 ? -error : -static_cast<OSStatus>(PA_ERR_UNKNOWN);
}

std::uint32_t PulseAudioHardware::loadModule(const std::string& name,
                                             const std::string& arguments) {
  std::uint32_t index = PA_INVALID_INDEX;
  wait(pa_context_load_module(
      context_, name.c_str(), arguments.c_str(),
      [](pa_context*, std::uint32_t idx, void* data) { *static_cast<std::uint32_t*>(data) = idx; },
      &index));
  return index;
}

bool PulseAudioHardware::moveStream(std::uint32_t stream, std::uint32_t sink) {
  int success = 0;
  wait(pa_context_move_sink_input_by_index(
      context_, stream, sink,
      [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; }, &success));
  return success != 0;
}

bool PulseAudioHardware::unloadModule(std::uint32_t module) {
  int success = 0;
  wait(pa_context_unload_module(
      context_, module, [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; },
      &success));
  return success != 0;
}

std::vector<PulseAudioHardware::Stream> PulseAudioHardware::currentStreams() {
  std::vector<Stream> streams;
  wait(pa_context_get_sink_input_info_list(context_, &collectStream, &streams));
  sortByIndex(streams);
  return streams;
}

bool PulseAudioHardware::waitAll(const std::vector<pa_operation*>& operations) {
  bool all = true;
  for (pa_operation* operation : operations) all = wait(operation) && all;
  return all;
}

// Reads the server's state in one round of requests: modules, default sink, sinks, sources
// and streams. Returns the modules that earlier runs' killed captures left behind.
std::vector<std::uint32_t> PulseAudioHardware::snapshot() {
  struct Module {
    std::uint32_t index;
    std::string name;
    std::string argument;
  };
  std::vector<Module> modules;
  defaultSink_.clear();
  devices_.clear();
  std::vector<Device> sources;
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
          &defaultSink_),
      pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            if (eol != 0 || !info) return;
            static_cast<std::vector<Device>*>(data)->push_back(deviceOf(*info, kSinkBase, true));
          },
          &devices_),
      pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            // Monitors would offer every output as an input.
            if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
            static_cast<std::vector<Device>*>(data)->push_back(deviceOf(*info, kSourceBase, false));
          },
          &sources),
      pa_context_get_sink_input_info_list(context_, &collectStream, &streams),
  });
  devices_.insert(devices_.end(), sources.begin(), sources.end());
  sortByIndex(streams);
  streams_ = std::move(streams);
  processes_.clear();
  for (const Stream& s : streams_) {
    const AudioObjectID id = processObjectFor(s);
    if (std::find(processes_.begin(), processes_.end(), id) == processes_.end()) {
      processes_.push_back(id);
    }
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

const PulseAudioHardware::Device* PulseAudioHardware::device(AudioObjectID id) const {
  for (const Device& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::vector<const PulseAudioHardware::Stream*> PulseAudioHardware::streamsOf(
    AudioObjectID process) const {
  std::vector<const Stream*> out;
  for (const Stream& s : streams_) {
    if (processObjectFor(s) == process) out.push_back(&s);
  }
  return out;
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& size) {
  if (!connected_) return kNoServer;
  const std::uint32_t selector = address.mSelector;
  const bool input = address.mScope == kAudioObjectPropertyScopeInput;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      size = static_cast<std::uint32_t>(processes_.size() * sizeof(AudioObjectID));
    } else if (selector == kAudioHardwarePropertyDevices) {
      size = static_cast<std::uint32_t>(devices_.size() * sizeof(AudioObjectID));
    } else if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      size = sizeof(AudioObjectID);
    } else {
      return kUnknownProperty;
    }
    return 0;
  }
  if (const Device* d = device(object)) {
    if (selector == kAudioDevicePropertyStreamConfiguration && input) {
      size = kBufferListHeaderSize + (d->isSink ? 0 : kBufferRecordSize);
    } else if (selector == kAudioDevicePropertyStreams && input) {
      size = d->isSink ? 0 : sizeof(AudioObjectID);
    } else if (selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID) {
      size = sizeof(void*);
    } else {
      return kUnknownProperty;
    }
    return 0;
  }
  if (!streamsOf(object).empty()) {
    if (selector != kAudioProcessPropertyIsRunningOutput && selector != kAudioProcessPropertyPID) {
      return kUnknownProperty;
    }
    size = sizeof(std::uint32_t);
    return 0;
  }
  return kBadObject;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             std::uint32_t& size, void* data) {
  std::uint32_t needed = 0;
  if (const OSStatus status = getPropertyDataSize(object, address, needed); status != 0) {
    return status;
  }
  const std::uint32_t selector = address.mSelector;
  std::vector<unsigned char> value(needed, 0);
  auto put32 = [&](std::size_t offset, std::uint32_t v) {
    std::memcpy(value.data() + offset, &v, sizeof v);
  };
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      for (std::size_t i = 0; i < processes_.size(); ++i) put32(i * 4, processes_[i]);
    } else if (selector == kAudioHardwarePropertyDevices) {
      for (std::size_t i = 0; i < devices_.size(); ++i) put32(i * 4, devices_[i].id);
    } else {
      AudioObjectID output = 0;
      for (const Device& d : devices_) {
        if (d.isSink && d.name == defaultSink_) output = d.id;
      }
      put32(0, output);
    }
  } else if (const Device* d = device(object)) {
    if (selector == kAudioDevicePropertyStreamConfiguration) {
      put32(0, d->isSink ? 0 : 1);
      if (!d->isSink) put32(kBufferListHeaderSize, d->channels);
    } else if (selector == kAudioDevicePropertyStreams) {
      put32(0, d->id);
    } else {
      return kUnknownProperty;  // strings are read through getPropertyString
    }
  } else {
    const std::vector<const Stream*> streams = streamsOf(object);
    if (selector == kAudioProcessPropertyIsRunningOutput) {
      bool running = false;
      for (const Stream* s : streams) running = running || !s->corked;
      put32(0, running ? 1 : 0);
    } else {
      put32(0, streams.front()->hasPid ? streams.front()->pid : 0);
    }
  }
  const std::uint32_t n = std::min(size, needed);
  std::memcpy(data, value.data(), n);
  size = n;
  return 0;
}

OSStatus PulseAudioHardware::getPropertyString(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::uint32_t& size, AudioString& value) {
  if (!connected_) return kNoServer;
  const Device* d = device(object);
  if (!d) return kBadObject;
  if (address.mSelector == kAudioObjectPropertyName) {
    value = std::make_unique<const std::string>(d->description);
  } else if (address.mSelector == kAudioDevicePropertyDeviceUID) {
    value = std::make_unique<const std::string>(d->name);
  } else {
    return kUnknownProperty;
  }
  size = sizeof(void*);
  return 0;
}

std::string PulseAudioHardware::freshUUID() {
  return common::randomUuid();
}

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description,
                                              AudioObjectID& tap) {
  if (!connected_) return kNoServer;
  if (description.processes.size() != 1) return kBadObject;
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
  tapsByUuid_[description.uuid] = tap;
  taps_[tap] = std::move(made);
  return 0;
}

void PulseAudioHardware::streamAppeared(std::uint32_t index) {
  std::vector<Stream> found;
  wait(pa_context_get_sink_input_info(context_, index, &collectStream, &found));
  if (found.empty()) return;
  const Stream& s = found.front();
  for (auto& [id, tap] : taps_) {
    if (processObjectFor(s) != tap.process || s.sink == tap.sink) continue;
    if (moveStream(s.index, tap.sink)) tap.moved[s.index] = s.sink;
  }
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID id) {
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

OSStatus PulseAudioHardware::createAggregateDevice(const Value& description,
                                                   AudioObjectID& device) {
  if (!connected_) return kNoServer;
  const std::string* name = stringMember(description, "name");
  const std::string* uid = stringMember(description, "uid");
  const std::string* tapUid = firstUid(description, "taps");
  const std::string* output = firstUid(description, "subdevices");
  if (!name || !uid || !tapUid || !tapsByUuid_.count(*tapUid)) return kBadObject;
  const Tap& tap = taps_.at(tapsByUuid_.at(*tapUid));

  Aggregate made;
  const std::uint32_t source =
      loadModule("module-remap-source", "master=" + quoted(tap.sinkName + ".monitor") +
                                            " source_name=" + kInputPrefix + *uid +
                                            " source_properties=" + ownerProperties(*name));
  if (source == PA_INVALID_INDEX) return lastError();
  made.modules.push_back(source);
  if (output) {
    const std::uint32_t sink = loadModule(
        "module-remap-sink", "master=" + quoted(*output) + " sink_name=" + kOutputPrefix + *uid +
                                 " sink_properties=" + ownerProperties(*name));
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

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID id) {
  auto it = aggregates_.find(id);
  if (it == aggregates_.end()) return kBadObject;
  OSStatus status = 0;
  for (auto m = it->second.modules.rbegin(); m != it->second.modules.rend(); ++m) {
    if (!unloadModule(*m) && status == 0) status = lastError();
  }
  aggregates_.erase(it);
  return status;
}

int PulseAudioHardware::holdUntilEndOfInput() {
  if (!connected_) return linux_backend::holdStandardInput(signals_);
  struct Hold {
    linux_backend::TerminationSignals* signals;
    bool done = false;
    int signal = 0;
  } hold{&signals_};
  pa_mainloop_api* api = pa_mainloop_get_api(loop_);
  pa_io_event* input = api->io_new(
      api, STDIN_FILENO,
      static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR),
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
        if (linux_backend::discardInput()) static_cast<Hold*>(data)->done = true;
      },
      &hold);
  pa_io_event* signal = nullptr;
  if (signals_.fd() >= 0) {
    signal = api->io_new(
        api, signals_.fd(), PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
          auto* h = static_cast<Hold*>(data);
          if (const int signo = h->signals->take()) {
            h->signal = signo;
            h->done = true;
          }
        },
        &hold);
  }
  while (!hold.done) {
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    std::vector<std::uint32_t> appeared;
    appeared.swap(appeared_);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      for (std::uint32_t index : appeared) streamAppeared(index);
    }
  }
  api->io_free(input);
  if (signal) api->io_free(signal);
  if (!hold.done) return linux_backend::holdStandardInput(signals_);
  return hold.signal;
}

}  // namespace earshot::pulse
