#include "pipewire_backend.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "earshot/audio_objects.h"
#include "earshot/pipewire/stream_routing.h"

namespace earshot::pipewire {

std::unique_ptr<AudioBackend> open(const BackendContext& context) {
  auto backend = std::make_unique<PipeWireBackend>(context);
  if (!backend->connected()) return nullptr;
  return backend;
}

PipeWireBackend::PipeWireBackend(const BackendContext& context)
    : policy_(context.policy),
      connection_(context.interruptFd, context.policy.answerBound, context.policy.cleanUpBound),
      check_([host = context.host](const ProcessClaim& claim) {
        return host ? claimedPid(claim, *host) : std::nullopt;
      }) {
  if (!connection_.connected()) return;
  // Every run, a listing too, gives back what a run that has gone left in its mute sink.
  const auto writes = sweep(connection_.graph());
  for (const auto& [subject, write] : writes) {
    connection_.setMetadata(subject, write.key, write.value);
  }
  // And the capture devices such a run left, their readers ended first.
  const auto ended = endOfDevices(connection_.graph(), leftDevices(connection_.graph()));
  for (std::uint32_t node : ended) connection_.destroyNode(node);
  if (!writes.empty() || !ended.empty()) connection_.roundtrip();
  state_ = snapshotOf(connection_.graph(), check_);
}

PipeWireBackend::~PipeWireBackend() {
  // Devices read from taps: they go first, and every object before the connection.
  for (auto& [id, device] : devices_) device->release(connection_);
  if (!devices_.empty()) connection_.roundtrip();
  devices_.clear();
  for (auto& [id, tap] : taps_) tap->release(connection_);
  if (!taps_.empty()) {
    connection_.roundtrip();
    awaitPlacement([&] {
      return std::all_of(taps_.begin(), taps_.end(), [&](const auto& entry) {
        return entry.second->onOutputs(connection_.graph());
      });
    });
  }
  taps_.clear();
}

void PipeWireBackend::awaitPlacement(const std::function<bool()>& placed) {
  // The session manager moves a given-back stream in its own time after the write, taking its
  // links into the hole away before it links it to its output: until it has, the stream's
  // only links are the tap's, and removing the tap then leaves it with no link at all for a
  // moment. PipeWire 0.3.65 pauses a stream that loses every link, and a GStreamer
  // `pipewiresink` paused so while it plays can stay silent for seconds with its node running
  // and its links active. A session manager that does not place the streams in time is not
  // waited for longer.
  connection_.serveUntil(placed, policy_.answerBound);
}

OSStatus PipeWireBackend::readStatus() const {
  return connection_.connected() ? 0 : -EPIPE;
}

OSStatus PipeWireBackend::createTap(const TapSpec& spec, AudioObjectID& tap) {
  const AudioObjectID process = spec.process;
  const Graph& graph = connection_.graph();
  const bool hasStreams = std::any_of(graph.nodes.begin(), graph.nodes.end(), [&](const auto& e) {
    return isAppStream(graph, e.first) && processOf(graph, e.first, check_).id == process;
  });
  if (!hasStreams) return -ENOENT;

  const std::string id = spec.objectName();
  auto node = connection_.make(
      "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE,
      ownNode("quillmere.tap." + id, spec.name, kVirtualSourceClass, policy_.devicePriority));
  const std::string holeName = kHolePrefix + id;
  auto hole = connection_.make("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE,
                               ownNode(holeName, spec.name, kSinkClass, policy_.devicePriority));
  if (!node || !hole) return connection_.lastError() != 0 ? connection_.lastError() : -EIO;
  auto made = std::make_unique<Tap>(process, std::move(node), std::move(hole), holeName);

  // The daemon has made both once it has bound them. Their ports come when the session
  // manager has configured them, and the tap is linked then (`update`).
  const auto failed = [&] { return made->node().error() != 0 || made->hole().error() != 0; };
  // The daemon can refuse an object after make() has returned, so the wait ends on an error as
  // well as on success. The tap enters taps_ only once both nodes are bound; on the error and
  // timeout returns `made` destroys it.
  connection_.serveUntil(
      [&] { return failed() || (made->node().global() != 0 && made->hole().global() != 0); },
      policy_.answerBound);
  if (failed()) return made->node().error() ? made->node().error() : made->hole().error();
  if (made->node().global() == 0 || made->hole().global() == 0) return -ETIMEDOUT;

  tap = ids_.fresh();
  taps_[tap] = std::move(made);
  return 0;
}

OSStatus PipeWireBackend::destroyTap(AudioObjectID id) {
  const auto it = taps_.find(id);
  if (it == taps_.end()) return kBadObject;
  for (const auto& [device, made] : devices_) {
    if (&made->tap() == it->second.get()) return kBadObject;  // still read from
  }
  // The targets are back before the mute sink goes, so the session manager moves each stream
  // once, to where it belongs.
  it->second->release(connection_);
  connection_.roundtrip();
  awaitPlacement([&] { return it->second->onOutputs(connection_.graph()); });
  taps_.erase(it);
  return connection_.connected() ? 0 : -EPIPE;
}

OSStatus PipeWireBackend::createCaptureDevice(const CaptureDeviceSpec& spec,
                                              AudioObjectID& device) {
  const auto tap = taps_.find(spec.tap);
  if (tap == taps_.end()) return kBadObject;
  // The device refers to this very Tap object, which is why destroyTap refuses while a device
  // still has it.
  auto made = std::make_unique<CaptureDevice>(connection_, *tap->second, policy_, spec.name,
                                              spec.uid, spec.outputUid);
  if (made->error() != 0) return made->error();
  device = ids_.fresh();
  devices_[device] = std::move(made);
  update();
  return 0;
}

OSStatus PipeWireBackend::destroyCaptureDevice(AudioObjectID id) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return kBadObject;
  // Its readers end before it goes, and its source, which lingers, is removed.
  it->second->release(connection_);
  connection_.roundtrip();
  devices_.erase(it);
  update();
  return 0;
}

void PipeWireBackend::update() {
  // Devices go first because their read() decides whether a tap holds its streams in the hole. One
  // reader is enough: when one of two reading devices goes, the streams stay held.
  for (auto& [id, device] : devices_) device->update(connection_);
  for (auto& entry : taps_) {
    Tap* tap = entry.second.get();
    const bool read = std::any_of(devices_.begin(), devices_.end(), [&](const auto& device) {
      return &device.second->tap() == tap && device.second->read(connection_.graph());
    });
    tap->update(connection_, check_, read);
  }
}

bool PipeWireBackend::serve() {
  if (!connection_.connected()) return false;
  // A pass before dispatch picks up graph changes that arrived during an earlier wait, such as the
  // one in createTap, which runs no update.
  update();
  return connection_.dispatch([this] { update(); });
}

}  // namespace earshot::pipewire
