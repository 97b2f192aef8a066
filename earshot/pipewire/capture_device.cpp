#include "capture_device.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>

namespace earshot::pipewire {
namespace {

constexpr auto kMakeLimit = std::chrono::seconds(2);

struct Ports {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool complete() const { return left != 0 && right != 0; }
};

// The node's ports in one direction for the left and right channels. A node with one port
// (mono) gives it for both; one without FL and FR gives its first two.
Ports stereoPorts(const Graph& graph, std::uint32_t node, bool output) {
  Ports found;
  std::vector<std::uint32_t> all;
  for (const auto& [id, port] : graph.ports) {
    if (port.node != node || port.output != output) continue;
    all.push_back(id);
    if (port.channel == "FL") found.left = id;
    if (port.channel == "FR") found.right = id;
  }
  if (found.complete()) return found;
  if (all.size() == 1) return {all[0], all[0]};
  if (all.size() >= 2) return {all[0], all[1]};
  return {};
}

}  // namespace

Properties ownNode(const std::string& name, const std::string& description,
                   const char* mediaClass) {
  return {{"factory.name", "support.null-audio-sink"},
          {PW_KEY_NODE_NAME, name},
          {PW_KEY_NODE_DESCRIPTION, description},
          {PW_KEY_MEDIA_CLASS, mediaClass},
          {"audio.position", "[ FL FR ]"},
          {PW_KEY_PRIORITY_SESSION, "-10"},
          {PW_KEY_NODE_VIRTUAL, "true"},
          // WirePlumber's stream restore keeps the volumes of every node without device
          // routes under its node name: with a unique name per run its state would grow with
          // every capture. Earshot's nodes have nothing to restore.
          {"device.routes", "1"}};
}

CaptureDevice::CaptureDevice(Connection& connection, Tap& tap, const ClaimCheck& check,
                             const std::string& name, const std::string& uid,
                             const std::string& output)
    : tap_(tap) {
  Properties source = ownNode(name, name, kVirtualSourceClass);
  source["device.uid"] = uid;
  source_ = connection.make("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, source);
  const std::uint32_t outputNode =
      output.empty() ? 0 : connection.graph().nodeNamed(output, kSinkClass);
  if (outputNode != 0) {
    Properties sink = ownNode(name, name, kSinkClass);
    sink["device.uid"] = uid;
    sink_ = connection.make("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, sink);
  }
  if (!output.empty() && outputNode == 0) {
    // The output it was to play into has gone.
    error_ = -ENOENT;
    return;
  }
  if (!source_ || (outputNode != 0 && !sink_)) {
    error_ = connection.lastError() != 0 ? connection.lastError() : -EIO;
    return;
  }

  const Graph& graph = connection.graph();
  const auto failed = [&] { return source_->error() != 0 || (sink_ && sink_->error() != 0); };
  const auto ready = [&] {
    if (failed()) return true;
    if (!stereoPorts(graph, source_->global(), false).complete()) return false;
    if (!stereoPorts(graph, tap_.node().global(), true).complete()) return false;
    if (!stereoPorts(graph, tap_.node().global(), false).complete()) return false;
    return !sink_ || stereoPorts(graph, sink_->global(), true).complete();
  };
  if (!connection.serveUntil(ready, kMakeLimit) || failed()) {
    error_ = failed() ? (source_->error() ? source_->error() : sink_->error()) : -ETIMEDOUT;
    return;
  }

  const auto join = [&](std::uint32_t from, std::uint32_t to) {
    const Ports out = stereoPorts(graph, from, true);
    const Ports in = stereoPorts(graph, to, false);
    if (auto made = connection.link(from, out.left, to, in.left)) links_.push_back(std::move(made));
    // Into a mono output the left side alone: both would sum to twice the level.
    if (in.right == in.left) return;
    if (auto made = connection.link(from, out.right, to, in.right)) {
      links_.push_back(std::move(made));
    }
  };
  tap.update(connection, check, false);
  join(tap_.node().global(), source_->global());
  if (sink_) join(sink_->global(), outputNode);
  const auto linked = [&] {
    return (tap.links() > 0 || tap.linkError() != 0) &&
           std::all_of(links_.begin(), links_.end(),
                       [](const auto& l) { return l->global() != 0 || l->error() != 0; });
  };
  connection.serveUntil(linked, kMakeLimit);
  for (const auto& l : links_) {
    if (l->error() != 0) error_ = l->error();
  }
  if (error_ == 0 && tap.links() == 0) error_ = tap.linkError();
  if (!linked() && error_ == 0) error_ = -ETIMEDOUT;
}

bool CaptureDevice::read(const Graph& graph) const {
  const std::uint32_t node = source_ ? source_->global() : 0;
  if (node == 0) return false;
  return std::any_of(graph.links.begin(), graph.links.end(),
                     [node](const auto& entry) { return entry.second.outputNode == node; });
}

}  // namespace earshot::pipewire
