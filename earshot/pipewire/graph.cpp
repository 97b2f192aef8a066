/*
 * Answers questions about a `Graph` that others fill: which nodes are earshot's own, which streams
 * belong to applications, which ports carry left and right, and what the snapshot should hold.
 * Nothing here changes the graph or keeps state, so each answer is as current as the maps passed
 * in. The ownership test underlies the rest: it keeps earshot's nodes out of the snapshot and
 * picks out capture outputs among the sinks. `snapshotOf` walks the nodes twice, first turning
 * application streams into processes, then sinks and sources into devices.
 */
#include "graph.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "earshot/object_ids.h"

namespace earshot::pipewire {

namespace {

// An absent key and an empty value both come back as an empty string, so callers test with
// `empty()` and cannot tell the two apart.
std::string lookup(const Properties& props, const std::string& key) {
  const auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

// A sink of earshot's own that plays somewhere: a capture device's output, not a hole.
bool isCaptureOutput(const Graph& graph, const Node& node) {
  return graph.prop(node, "media.class") == kSinkClass && isOwn(graph, node) &&
         !graph.prop(node, "node.name").starts_with(kHolePrefix);
}

}  // namespace

std::string Graph::prop(const Node& node, const std::string& key) const {
  return lookup(node.props, key);
}

// The map is ordered by ID, so when several nodes match, the lowest ID is returned.
std::uint32_t Graph::nodeNamed(const std::string& name, const std::string& mediaClass) const {
  for (const auto& [id, node] : nodes) {
    if (prop(node, "node.name") == name && prop(node, "media.class") == mediaClass) return id;
  }
  return 0;
}

bool isOwn(const Graph& graph, const Node& node) {
  // Tested before the client, because a lingering source may have no client left to look up.
  if (graph.prop(node, "object.path").starts_with(kInputPathPrefix)) return true;
  const auto client = decimal(graph.prop(node, "client.id"));
  if (!client) return false;
  const auto it = graph.clients.find(*client);
  return it != graph.clients.end() && lookup(it->second.props, "application.name") == kClientName;
}

// Ports are visited in ascending ID order, and if two carry the same channel the higher ID is
// kept. A half match is dropped whole: with 50 as RL and 51 as FL, `right` stays 0, so the result
// is {50, 51} by ID order, not 51 on the left.
StereoPorts stereoPorts(const Graph& graph, std::uint32_t node, bool output) {
  StereoPorts found;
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

bool playsIntoCaptureDevice(const Graph& graph, std::uint32_t stream) {
  const auto it = graph.nodes.find(stream);
  if (it == graph.nodes.end()) return false;
  // A target names a node by its name, its serial or its ID.
  const auto namesCaptureOutput = [&](const std::string& target) {
    // A node without a name or serial reads as empty too, so an empty target would otherwise match
    // it.
    if (target.empty()) return false;
    for (const auto& [id, node] : graph.nodes) {
      if (!isCaptureOutput(graph, node)) continue;
      if (graph.prop(node, "node.name") == target || graph.prop(node, "object.serial") == target ||
          std::to_string(id) == target) {
        return true;
      }
    }
    return false;
  };
  // The user's choice (in `default`) goes before the client's own; a hole is nobody's choice.
  if (const auto chosen = graph.targets.find(stream);
      chosen != graph.targets.end() && !chosen->second.value.starts_with(kHolePrefix)) {
    // This answer is final: a choice that names some other node gives false even if the client's
    // own target or an existing link leads to a capture output.
    return namesCaptureOutput(chosen->second.value);
  }
  if (namesCaptureOutput(graph.prop(it->second, "target.object")) ||
      namesCaptureOutput(graph.prop(it->second, "node.target"))) {
    return true;
  }
  return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
    const Link& link = entry.second;
    if (link.outputNode != stream) return false;
    // The link's input node may not be in the graph, so it is looked up rather than assumed.
    const auto into = graph.nodes.find(link.inputNode);
    return into != graph.nodes.end() && isCaptureOutput(graph, into->second);
  });
}

bool isAppStream(const Graph& graph, std::uint32_t id) {
  const auto it = graph.nodes.find(id);
  if (it == graph.nodes.end()) return false;
  const Node& node = it->second;
  return graph.prop(node, "media.class") == kStreamClass &&
         graph.prop(node, "pulse.module.id").empty() && !isOwn(graph, node);
}

// The node must be in the graph: `at` throws for an unknown ID. `snapshotOf` meets this by passing
// IDs it is iterating over.
OutputStream outputStreamOf(const Graph& graph, std::uint32_t id, const ClaimCheck& check) {
  const Node& node = graph.nodes.at(id);
  OutputStream stream;
  stream.number = id;
  stream.running = node.running;
  if (graph.prop(node, "client.api") == "pipewire-pulse") {
    // The pulse server's own PID is on every such client: only the claim can tell them apart.
    stream.pid = check({graph.prop(node, "application.process.id"),
                        graph.prop(node, "application.process.binary"),
                        graph.prop(node, "application.process.host"),
                        graph.prop(node, "application.process.machine-id")});
  } else if (const auto client = decimal(graph.prop(node, "client.id"))) {
    if (const auto it = graph.clients.find(*client); it != graph.clients.end()) {
      // Text that is not a decimal number gives no PID, and neither does a client absent from the
      // graph.
      stream.pid = decimal(lookup(it->second.props, "pipewire.sec.pid"));
    }
  }
  stream.name = graph.prop(node, "application.name");
  if (stream.name.empty()) stream.name = graph.prop(node, "node.name");
  return stream;
}

ProcessInfo processOf(const Graph& graph, std::uint32_t id, const ClaimCheck& check) {
  return earshot::processOf(outputStreamOf(graph, id, check));
}

AudioSnapshot snapshotOf(const Graph& graph, const ClaimCheck& check) {
  AudioSnapshot state;
  std::vector<OutputStream> streams;
  for (const auto& [id, node] : graph.nodes) {
    if (isAppStream(graph, id)) streams.push_back(outputStreamOf(graph, id, check));
  }
  state.processes = processesOf(streams);
  for (const auto& [id, node] : graph.nodes) {
    const std::string mediaClass = graph.prop(node, "media.class");
    const bool sink = mediaClass == kSinkClass;
    if (!sink && mediaClass != kSourceClass && mediaClass != kVirtualSourceClass) continue;
    // If the default sink is earshot's own, it is skipped here and `defaultOutput` keeps its
    // initial value.
    if (isOwn(graph, node)) continue;
    DeviceInfo device;
    device.id = deviceObjectID(id);
    device.uid = graph.prop(node, "node.name");
    device.name = graph.prop(node, "node.description");
    if (device.name.empty()) device.name = device.uid;
    if (!sink) {
      for (const auto& [portId, port] : graph.ports) {
        // A source with FL and FR output ports counts 2; one whose ports have not arrived yet adds
        // none.
        if (port.node == id && port.output) ++device.inputChannels;
      }
    }
    // Without the check for an empty name, an unset `defaultSink` would match a sink that has no
    // node.name.
    if (sink && device.uid == graph.defaultSink && !device.uid.empty()) {
      state.defaultOutput = device.id;
    }
    state.devices.push_back(std::move(device));
  }
  return state;
}

}  // namespace earshot::pipewire
