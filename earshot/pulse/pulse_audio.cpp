#include "pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "earshot/linux/posix_platform.h"
#include "pulse_names.h"

namespace earshot::pulse {

namespace {

// A property value in double quotes, as the server's property-list parser reads it inside a
// module argument in single quotes: the backslash escapes the quotes of both and itself.
std::string propertyValue(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string deviceProperties(const std::string& description, int priority,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "'device.description=" + propertyValue(description) + " " + kOwnerKey + "=" +
                    std::to_string(getpid()) + " priority.session=" + std::to_string(priority);
  for (const auto& [key, value] : extra) out += " " + key + "=" + propertyValue(value);
  return out + "'";
}

std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

bool ownerAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char name[256] = {};
  linux_backend::commName(static_cast<std::uint32_t>(pid), name, sizeof name);
  return std::string_view(name).starts_with(kProgramName);
}

PulseBackend::PulseBackend(const BackendContext& context)
    : policy_(context.policy), host_(context.host) {
  loop_ = pa_mainloop_new();
  if (loop_) watchPolls();
  context_ = pa_context_new(pa_mainloop_get_api(loop_), kProgramName);
  connected_ = context_ && connect(context.interruptFd);
  if (!connected_) return;
  if (context.capture) subscribeToStreams();
  readState(context.capture);
}

std::unique_ptr<AudioBackend> open(const BackendContext& context) {
  auto backend = std::make_unique<PulseBackend>(context);
  if (!backend->connected()) return nullptr;
  return backend;
}

PulseBackend::~PulseBackend() {
  // What the run made and still holds (a removal the server failed, a run that ends without
  // removing) lives on the server after the connection: it goes now, devices first, the taps'
  // streams put back.
  if (connected_) {
    while (!aggregates_.empty()) destroyCaptureDevice(aggregates_.begin()->first);
    while (!taps_.empty()) destroyTap(taps_.begin()->first);
  }
  pa_mainloop_api* api = loop_ ? pa_mainloop_get_api(loop_) : nullptr;
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (interruptTimer_) api->time_free(interruptTimer_);
  if (interruptWatch_) api->io_free(interruptWatch_);
  if (loop_) pa_mainloop_free(loop_);
  if (epoll_ >= 0) close(epoll_);
}

}  // namespace earshot::pulse
