#include "tap_plan.h"

#include <algorithm>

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

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The outputs, other than earshot's own sinks, that `streams` are linked into, in link order.
std::vector<std::uint32_t> outputsOf(const Graph& graph,
                                     const std::vector<std::uint32_t>& streams) {
  std::vector<std::uint32_t> outputs;
  for (const auto& [id, link] : graph.links) {
    const auto into = graph.nodes.find(link.inputNode);
    if (!contains(streams, link.outputNode) || into == graph.nodes.end() ||
        graph.prop(into->second, "media.class") != kSinkClass || isOwn(graph, into->second) ||
        contains(outputs, link.inputNode)) {
      continue;
    }
    outputs.push_back(link.inputNode);
  }
  return outputs;
}

// True for a stream linked into a node that is not earshot's: an output.
bool onAnOutput(const Graph& graph, std::uint32_t stream) {
  return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
    const auto into = graph.nodes.find(entry.second.inputNode);
    return entry.second.outputNode == stream && into != graph.nodes.end() &&
           !isOwn(graph, into->second);
  });
}

bool stereoLinkable(const Graph& graph, std::uint32_t from, std::uint32_t to) {
  return from != 0 && to != 0 && stereoPorts(graph, from, true).complete() &&
         stereoPorts(graph, to, false).complete();
}

// The hold or give-back of one stream; the record in `muted` follows it.
void planStream(const Graph& graph, const TapState& state, std::uint32_t stream, bool hold,
                HoldPlan& result) {
  const Routing routing = routingOf(graph, stream);
  const Held held = heldBy(graph, routing.object, state.holeName);
  const auto kept = result.muted.find(stream);
  const Plan plan = pipewire::plan(
      held, routing, hold, kept == result.muted.end() ? std::nullopt : std::optional(kept->second),
      state.holeName, std::to_string(state.hole));
  for (const MetadataWrite& write : plan.writes) result.writes.push_back({stream, write});
  if (held == Held::kOurs && !hold) {
    result.returning.insert(stream);
  } else if (hold) {
    result.returning.erase(stream);
  }
  if (plan.origin) {
    result.muted[stream] = *plan.origin;
  } else if (held != Held::kByLive) {
    result.muted.erase(stream);
  }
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

std::optional<TapPlan> planTap(const Graph& graph, const TapState& state, const ClaimCheck& check) {
  const std::uint32_t tap = state.node;
  const std::uint32_t left = inputPort(graph, tap, "FL");
  const std::uint32_t right = inputPort(graph, tap, "FR");
  if (tap == 0 || left == 0 || right == 0) return std::nullopt;
  TapPlan plan;

  // Links whose ports went, or that the daemon refused, are forgotten; so are links of a
  // stream found to play into a capture device (it was linked before it was placed).
  std::set<PortPair> kept;
  for (const auto& [key, refused] : state.links) {
    const auto port = graph.ports.find(key.first);
    if (refused || port == graph.ports.end() || playsIntoCaptureDevice(graph, port->second.node)) {
      plan.forget.push_back(key);
    } else {
      kept.insert(key);
    }
  }

  // The new metadata has none of the holds and records of the old one: the streams this run
  // held get the targets they had back there first, so that they are held again from where
  // they played.
  plan.metadataGeneration = graph.metadataGeneration;
  if (state.metadataGeneration != graph.metadataGeneration && state.metadataGeneration != 0) {
    for (const auto& [stream, origin] : state.muted) {
      if (!origin.value.empty() && routingOf(graph, stream).object.value.empty()) {
        plan.restore.push_back({stream, origin});
      }
    }
  }

  std::size_t most = 1;
  for (const auto& [id, node] : graph.nodes) {
    if (!isAppStream(graph, id) || processOf(graph, id, check).id != state.process) continue;
    if (playsIntoCaptureDevice(graph, id)) {
      // The mixer's own output: neither heard in the tap nor muted.
      plan.mixers.push_back(id);
      continue;
    }
    plan.streams.push_back(id);
    std::vector<std::string> portChannels;
    for (const auto& [portId, port] : graph.ports) {
      if (port.node != id || !port.output) continue;
      portChannels.push_back(port.channel);
      const int sides = sidesOf(port.channel);
      for (int side = 0; side < 2; ++side) {
        if (!(sides & (1 << side))) continue;
        const std::uint32_t input = side == 0 ? left : right;
        if (kept.contains({portId, input}) || linked(graph, portId, input)) continue;
        plan.links.push_back({id, portId, tap, input});
      }
    }
    // The links sum the ports; the stream's own node has already mixed its channels down to
    // its ports when it has more channels than ports. Either sum is at unity gain.
    most = std::max({most, mostPerSide(portChannels), mostPerSide(node.channels)});
  }

  // A stream mixed down from more than two channels is scaled after the sum (in floating
  // point), so that a full-scale source cannot exceed full scale.
  const float volume = 1.0f / static_cast<float>(most);
  if (volume != state.volume) plan.volume = volume;

  // The hole joins once the session manager has configured its ports: its monitor muted first
  // (a mute set before that is not relied on), then the tap linked into it and it into every
  // output the streams play on.
  if (state.hole == 0 || !stereoPorts(graph, state.hole, true).complete()) return plan;
  plan.muteHole = !state.holeMuted;
  plan.linkIntoHole = !state.intoHole && stereoLinkable(graph, tap, state.hole);
  for (std::uint32_t output : state.outputs) {
    if (!graph.nodes.contains(output)) plan.outputsGone.push_back(output);
  }
  for (std::uint32_t output : outputsOf(graph, plan.streams)) {
    if (!state.outputs.contains(output) && stereoLinkable(graph, state.hole, output)) {
      plan.outputsToJoin.push_back(output);
    }
  }
  return plan;
}

bool joined(const Graph& graph, const TapState& state, const std::vector<std::uint32_t>& streams) {
  if (state.hole == 0 || !stereoPorts(graph, state.hole, true).complete() || !state.intoHole) {
    return false;
  }
  const std::vector<std::uint32_t> outputs = outputsOf(graph, streams);
  return std::all_of(outputs.begin(), outputs.end(),
                     [&](std::uint32_t output) { return state.outputs.contains(output); });
}

HoldPlan planHolds(const Graph& graph, const TapState& state, const TapPlan& plan, bool read,
                   bool metadata) {
  HoldPlan result;
  result.muted = state.muted;
  std::erase_if(result.muted,
                [&](const auto& entry) { return !graph.nodes.contains(entry.first); });
  result.returning = state.returning;
  std::erase_if(result.returning, [&](std::uint32_t stream) {
    return !graph.nodes.contains(stream) || onAnOutput(graph, stream);
  });
  // Without the metadata nothing says where a stream is, and nothing can be written.
  if (!metadata) return result;
  for (std::uint32_t stream : plan.mixers) {
    planStream(graph, state, stream, false, result);
    result.returning.erase(stream);  // it plays into a capture device, not an output
  }
  const bool hold = read && joined(graph, state, plan.streams);
  for (std::uint32_t stream : plan.streams) {
    planStream(graph, state, stream, hold, result);
    if (hold) result.hold.push_back(stream);
  }
  return result;
}

bool onOutputs(const Graph& graph, const TapState& state) {
  return std::all_of(state.returning.begin(), state.returning.end(), [&](std::uint32_t stream) {
    return !graph.nodes.contains(stream) || onAnOutput(graph, stream);
  });
}

HoldPlan planRelease(const Graph& graph, const TapState& state, bool metadata) {
  HoldPlan result;
  result.muted = state.muted;
  result.returning = state.returning;
  if (!metadata) return result;
  for (const auto& [stream, origin] : state.muted) {
    if (heldBy(graph, routingOf(graph, stream).object, state.holeName) == Held::kOurs) {
      planStream(graph, state, stream, false, result);
    }
  }
  return result;
}

}  // namespace earshot::pipewire
