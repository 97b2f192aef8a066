#include "capture_device.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace earshot::pipewire {
Properties ownNode(const std::string& name, const std::string& description, const char* mediaClass,
                   int priority) {
  return {{"factory.name", "support.null-audio-sink"},
          {PW_KEY_NODE_NAME, name},
          {PW_KEY_NODE_DESCRIPTION, description},
          {PW_KEY_MEDIA_CLASS, mediaClass},
          {"audio.position", "[ FL FR ]"},
          {PW_KEY_PRIORITY_SESSION, std::to_string(priority)},
          {PW_KEY_NODE_VIRTUAL, "true"},
          // WirePlumber's stream restore keeps the volumes of every node without device
          // routes under its node name: with a unique name per run its state would grow with
          // every capture. Earshot's nodes have nothing to restore.
          {"device.routes", "1"}};
}

CaptureDevice::CaptureDevice(Connection& connection, Tap& tap, const BackendPolicy& policy,
                             const std::string& name, const std::string& uid,
                             const std::string& output)
    : tap_(tap) {
  outputNode_ = output.empty() ? 0 : connection.graph().nodeNamed(output, kSinkClass);
  if (!output.empty() && outputNode_ == 0) {
    // The output it was to play into has gone.
    error_ = -ENOENT;
    return;
  }
  Properties source = ownNode(name, name, kVirtualSourceClass, policy.devicePriority);
  source["device.uid"] = uid;
  source[PW_KEY_OBJECT_LINGER] = "true";
  source[PW_KEY_OBJECT_PATH] = kInputPathPrefix + tap.holeName();
  source_ = connection.make("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, source);
  if (outputNode_ != 0) {
    Properties sink = ownNode(name, name, kSinkClass, policy.devicePriority);
    sink["device.uid"] = uid;
    sink_ = connection.make("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, sink);
  }
  if (!source_ || (outputNode_ != 0 && !sink_)) {
    error_ = connection.lastError() != 0 ? connection.lastError() : -EIO;
    discard(connection, policy);
    return;
  }

  // The device exists, and pulse clients can open it by its name, once the daemon has bound
  // its nodes. Their ports come when the session manager has configured them, and `update`
  // links them then: a recorder is linked to the device only after that too, so it hears the
  // tap from its first read without the reply waiting for the session manager.
  const auto failed = [&] { return source_->error() != 0 || (sink_ && sink_->error() != 0); };
  const auto bound = [&] {
    return failed() || (source_->global() != 0 && (!sink_ || sink_->global() != 0));
  };
  if (!connection.serveUntil(bound, policy.answerBound) || failed()) {
    error_ = failed() ? (source_->error() ? source_->error() : sink_->error()) : -ETIMEDOUT;
    discard(connection, policy);
  }
}

void CaptureDevice::discard(Connection& connection, const BackendPolicy& policy) {
  // The source lingers: a device that could not be made in full is removed by hand, once the
  // daemon has made it.
  if (!source_) return;
  connection.serveUntil([&] { return source_->global() != 0 || source_->error() != 0; },
                        policy.answerBound);
  if (source_->global() != 0) {
    connection.destroyNode(source_->global());
    connection.roundtrip();
  }
}

void CaptureDevice::update(Connection& connection) {
  const auto join = [&](std::uint32_t from, std::uint32_t to, bool& joined) {
    if (joined) return;
    auto made = connection.linkStereo(from, to);
    if (!made) return;
    joined = true;
    for (auto& link : *made) links_.push_back(std::move(link));
  };
  join(tap_.node().global(), source_->global(), fed_);
  if (sink_) join(sink_->global(), outputNode_, played_);
}

void CaptureDevice::release(Connection& connection) {
  if (!source_ || source_->global() == 0) return;
  for (std::uint32_t node : endOfDevices(connection.graph(), {source_->global()})) {
    connection.destroyNode(node);
  }
}

std::vector<std::uint32_t> endOfDevices(const Graph& graph,
                                        const std::vector<std::uint32_t>& devices) {
  std::vector<std::uint32_t> out;
  const auto named = [](const std::vector<std::uint32_t>& list, std::uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  for (const auto& [id, link] : graph.links) {
    if (!named(devices, link.outputNode) || named(devices, link.inputNode) ||
        named(out, link.inputNode)) {
      continue;
    }
    const auto reader = graph.nodes.find(link.inputNode);
    if (reader == graph.nodes.end() || isOwn(graph, reader->second)) continue;
    out.push_back(link.inputNode);
  }
  for (std::uint32_t device : devices) {
    if (!named(out, device)) out.push_back(device);
  }
  return out;
}

std::vector<std::uint32_t> leftDevices(const Graph& graph) {
  std::vector<std::uint32_t> out;
  for (const auto& [id, node] : graph.nodes) {
    const std::string path = graph.prop(node, PW_KEY_OBJECT_PATH);
    if (!path.starts_with(kInputPathPrefix)) continue;
    const std::uint32_t hole =
        graph.nodeNamed(path.substr(std::strlen(kInputPathPrefix)), kSinkClass);
    if (hole == 0 || !isOwn(graph, graph.nodes.at(hole))) out.push_back(id);
  }
  return out;
}

bool CaptureDevice::read(const Graph& graph) const {
  const std::uint32_t node = source_ ? source_->global() : 0;
  if (node == 0) return false;
  return std::any_of(graph.links.begin(), graph.links.end(),
                     [node](const auto& entry) { return entry.second.outputNode == node; });
}

}  // namespace earshot::pipewire
