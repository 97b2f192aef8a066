#include "tap.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <vector>

#include "earshot/pipewire/stream_routing.h"

namespace earshot::pipewire {
namespace {

constexpr int kLeft = 1;
constexpr int kRight = 2;

// The input port of `node` for the channel `channel`; 0 when it has none.
std::uint32_t inputPort(const Graph& graph, std::uint32_t node, const char* channel) {
  for (const auto& [id, port] : graph.ports) {
    if (port.node == node && !port.output && port.channel == channel) return id;
  }
  return 0;
}

bool linked(const Graph& graph, std::uint32_t outputPort, std::uint32_t inputPort) {
  return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
    return entry.second.outputPort == outputPort && entry.second.inputPort == inputPort;
  });
}

}  // namespace

int sidesOf(const std::string& channel) {
  if (channel.find("LFE") != std::string::npos) return 0;
  if (channel.starts_with("AUX")) {
    const std::string number = channel.substr(3);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      return kLeft | kRight;
    }
    return (number.back() - '0') % 2 == 0 ? kLeft : kRight;
  }
  // Positions: top and bottom, then front, rear or side, then the side itself (FL, RR, TFLC).
  std::size_t at = 0;
  while (at < channel.size() && (channel[at] == 'T' || channel[at] == 'B')) ++at;
  if (at + 1 < channel.size() && (channel[at] == 'F' || channel[at] == 'R' || channel[at] == 'S')) {
    ++at;
  }
  if (at < channel.size() && channel[at] == 'L') return kLeft;
  if (at < channel.size() && channel[at] == 'R') return kRight;
  return kLeft | kRight;  // centre, mono and what has no side
}

std::size_t mostPerSide(const std::vector<std::string>& channels) {
  std::size_t perSide[2] = {0, 0};
  for (const std::string& channel : channels) {
    const int sides = sidesOf(channel);
    for (int side = 0; side < 2; ++side) {
      if (sides & (1 << side)) ++perSide[side];
    }
  }
  return std::max(perSide[0], perSide[1]);
}

void Tap::update(Connection& connection, const ClaimCheck& check, bool read) {
  const Graph& graph = connection.graph();
  const std::uint32_t tap = node_->global();
  const std::uint32_t left = inputPort(graph, tap, "FL");
  const std::uint32_t right = inputPort(graph, tap, "FR");
  if (tap == 0 || left == 0 || right == 0) return;

  // Links whose ports went, or that the daemon refused, are forgotten; so are links of a
  // stream found to play into a capture device (it was linked before it was placed).
  std::erase_if(links_, [&](const auto& entry) {
    const auto port = graph.ports.find(entry.first.first);
    return entry.second->error() != 0 || port == graph.ports.end() ||
           playsIntoCaptureDevice(graph, port->second.node);
  });

  // A session manager that started again has a new `default` metadata, without the holds and
  // records of the old one: the streams this run held get the targets they had back there
  // first, so that they are held again from where they played.
  if (metadataGeneration_ != graph.metadataGeneration) {
    if (metadataGeneration_ != 0) {
      for (const auto& [stream, origin] : muted_) {
        if (!origin.value.empty() && routingOf(graph, stream).object.value.empty()) {
          connection.setMetadata(stream, kTargetObjectKey, origin);
        }
      }
    }
    metadataGeneration_ = graph.metadataGeneration;
  }

  std::vector<std::uint32_t> streams;
  std::size_t most = 1;
  for (const auto& [id, node] : graph.nodes) {
    if (!isAppStream(graph, id) || processOf(graph, id, check).id != process_) continue;
    if (playsIntoCaptureDevice(graph, id)) {
      // The mixer's own output: neither heard in the tap nor muted.
      mute(connection, id, false);
      continue;
    }
    streams.push_back(id);
    connection.watchFormat(id);
    std::vector<std::string> portChannels;
    for (const auto& [portId, port] : graph.ports) {
      if (port.node != id || !port.output) continue;
      portChannels.push_back(port.channel);
      const int sides = sidesOf(port.channel);
      for (int side = 0; side < 2; ++side) {
        if (!(sides & (1 << side))) continue;
        const std::uint32_t input = side == 0 ? left : right;
        const auto key = std::make_pair(portId, input);
        if (links_.contains(key) || linked(graph, portId, input)) continue;
        if (auto made = connection.link(id, portId, tap, input)) links_[key] = std::move(made);
      }
    }
    // The links sum the ports; the stream's own node has already mixed its channels down to
    // its ports when it has more channels than ports. Either sum is at unity gain.
    most = std::max({most, mostPerSide(portChannels), mostPerSide(node.channels)});
  }

  // A stream mixed down from more than two channels is scaled after the sum (in floating
  // point), so that a full-scale source cannot exceed full scale.
  const float volume = 1.0f / static_cast<float>(most);
  if (volume != volume_) {
    volume_ = volume;
    float volumes[2] = {volume, volume};
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_monitorVolumes,
        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, volumes)));
    connection.setNodeParam(*node_, SPA_PARAM_Props, param);
  }

  std::erase_if(muted_, [&](const auto& entry) { return !graph.nodes.contains(entry.first); });
  const bool joined = join(connection, streams);
  for (std::uint32_t stream : streams) mute(connection, stream, read && joined);
}

bool Tap::join(Connection& connection, const std::vector<std::uint32_t>& streams) {
  const Graph& graph = connection.graph();
  const std::uint32_t hole = hole_->global();
  if (hole == 0 || !stereoPorts(graph, hole, true).complete()) return false;
  if (!holeMuted_) {
    // Muted once the session manager has configured the hole's ports (a mute set before that
    // is not relied on), and before it is linked into any output.
    holeMuted_ = true;
    std::uint8_t buffer[128];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* param = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props,
                                   SPA_PROP_monitorMute, SPA_POD_Bool(true)));
    connection.setNodeParam(*hole_, SPA_PARAM_Props, param);
  }
  bool joined = true;
  if (intoHole_.empty()) {
    if (auto made = connection.linkStereo(node_->global(), hole)) intoHole_ = std::move(*made);
    joined = !intoHole_.empty();
  }
  std::erase_if(outputs_, [&](const auto& entry) { return !graph.nodes.contains(entry.first); });
  for (const auto& [id, link] : graph.links) {
    const auto into = graph.nodes.find(link.inputNode);
    if (std::find(streams.begin(), streams.end(), link.outputNode) == streams.end() ||
        into == graph.nodes.end() || graph.prop(into->second, "media.class") != kSinkClass ||
        isOwn(graph, into->second) || outputs_.contains(link.inputNode)) {
      continue;
    }
    if (auto made = connection.linkStereo(hole, link.inputNode)) {
      outputs_[link.inputNode] = std::move(*made);
    } else {
      joined = false;
    }
  }
  return joined;
}

void Tap::mute(Connection& connection, std::uint32_t stream, bool read) {
  // Without the metadata nothing says where the stream is, and nothing can be written.
  if (!connection.hasMetadata()) return;
  const Graph& graph = connection.graph();
  const Routing routing = routingOf(graph, stream);
  const Held held = heldBy(graph, routing.object, holeName_);
  const auto kept = muted_.find(stream);
  const Plan plan =
      pipewire::plan(held, routing, read,
                     kept == muted_.end() ? std::nullopt : std::optional<Target>(kept->second),
                     holeName_, std::to_string(hole_->global()));
  for (const MetadataWrite& write : plan.writes) {
    connection.setMetadata(stream, write.key, write.value);
  }
  if (plan.origin) {
    muted_[stream] = *plan.origin;
  } else if (held != Held::kByLive) {
    muted_.erase(stream);
  }
}

void Tap::release(Connection& connection) {
  std::vector<std::uint32_t> streams;
  for (const auto& [stream, before] : muted_) streams.push_back(stream);
  for (std::uint32_t stream : streams) {
    if (heldBy(connection.graph(), routingOf(connection.graph(), stream).object, holeName_) ==
        Held::kOurs) {
      mute(connection, stream, false);
    }
  }
  muted_.clear();
}

}  // namespace earshot::pipewire
