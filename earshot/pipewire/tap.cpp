/*
 * Carries out the tap's plans and keeps the objects they make, so that each plan starts from what
 * exists. An update plans twice: links, volume and mute first, then the metadata writes, over a
 * state taken again after that step. What could not be made is not kept, so a later update can
 * plan it again.
 */
#include "tap.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>

namespace earshot::pipewire {

TapState Tap::state() const {
  TapState state = state_;
  state.node = node_->global();
  state.hole = hole_->global();
  for (const auto& [key, made] : links_) state.links[key] = made->error() != 0;
  state.intoHole = !intoHole_.empty();
  for (const auto& [output, links] : outputs_) state.outputs.insert(output);
  return state;
}

void Tap::update(Connection& connection, const ClaimCheck& check, bool read) {
  const std::optional<TapPlan> plan = planTap(connection.graph(), state(), check);
  if (!plan) return;
  apply(connection, *plan);
  // The holds are planned over what the links just made: a stream moves into the hole only
  // once the hole plays into its outputs.
  HoldPlan holds = planHolds(connection.graph(), state(), *plan, read, connection.hasMetadata());
  write(connection, holds.writes);
  state_.muted = std::move(holds.muted);
  state_.returning = std::move(holds.returning);
}

void Tap::apply(Connection& connection, const TapPlan& plan) {
  // Erased before the new links are made: a refused pair can be in both lists of one plan, and
  // erasing later would drop its replacement.
  for (const PortPair& key : plan.forget) links_.erase(key);
  for (const auto& [stream, origin] : plan.restore) {
    connection.setMetadata(stream, kTargetObjectKey, origin);
  }
  state_.metadataGeneration = plan.metadataGeneration;
  for (std::uint32_t stream : plan.streams) connection.watchFormat(stream);
  for (const PortLink& link : plan.links) {
    if (auto made =
            connection.link(link.outputNode, link.outputPort, link.inputNode, link.inputPort)) {
      links_[{link.outputPort, link.inputPort}] = std::move(made);
    }
  }
  if (plan.volume) {
    // For a stream with ports FL, FR, FC, LFE, SL and SR each side sums three, so both volumes
    // become 1/3.
    state_.volume = *plan.volume;
    float volumes[2] = {*plan.volume, *plan.volume};
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_monitorVolumes,
        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, volumes)));
    connection.setNodeParam(*node_, SPA_PARAM_Props, param);
  }
  // Muted before it is linked into the outputs, or the streams would be heard through the hole.
  if (plan.muteHole) {
    state_.holeMuted = true;
    std::uint8_t buffer[128];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* param = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props,
                                   SPA_PROP_monitorMute, SPA_POD_Bool(true)));
    connection.setNodeParam(*hole_, SPA_PARAM_Props, param);
  }
  if (plan.linkIntoHole) {
    if (auto made = connection.linkStereo(node_->global(), hole_->global())) {
      intoHole_ = std::move(*made);
    }
  }
  for (std::uint32_t output : plan.outputsGone) outputs_.erase(output);
  for (std::uint32_t output : plan.outputsToJoin) {
    // While an output is missing from `outputs_`, `joined` is false and no stream is held.
    if (auto made = connection.linkStereo(hole_->global(), output)) {
      outputs_[output] = std::move(*made);
    }
  }
}

void Tap::write(Connection& connection,
                const std::vector<std::pair<std::uint32_t, MetadataWrite>>& writes) {
  // The order matters: to give back a target.node of 42 with hole 57, the plan writes 57, removes
  // target.object, then writes 42.
  for (const auto& [stream, write] : writes) {
    connection.setMetadata(stream, write.key, write.value);
  }
}

void Tap::release(Connection& connection) {
  HoldPlan given = planRelease(connection.graph(), state(), connection.hasMetadata());
  write(connection, given.writes);
  // With this empty a second release writes nothing; `returning` stays for `onOutputs` to check.
  state_.muted.clear();
  state_.returning = std::move(given.returning);
}

}  // namespace earshot::pipewire
