#include "stream_routing.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

namespace earshot::pipewire {
namespace {

// Gives a stream back to `origin`. The session manager of 0.4 forgets the program's output
// whenever target.object is removed, and places a remembered stream by target.node: such a
// target.node is set anew after the removal, so that it is remembered again. Setting the
// value it holds changes nothing and is not heard, so it first holds `interim` (the hole,
// which keeps the stream where it is; "-1" once the hole has gone and the stream plays on the
// default output anyway). The record goes last: a run that dies half-way leaves a record that
// the next sweep drops.
std::vector<MetadataWrite> giveBack(const Target& origin, const Routing& routing,
                                    const std::string& interim) {
  std::vector<MetadataWrite> writes;
  // The target.node the stream had before the hold (the hold may have named its home there).
  const Target node = routing.recordNode.value_or(routing.node);
  const bool placedByNode = !node.value.empty() && node.value != "-1";
  if (!origin.value.empty()) {
    // The target.object goes last, so that what the session manager remembers comes from it.
    if (routing.node != node) writes.push_back({kTargetNodeKey, node});
    writes.push_back({kTargetObjectKey, origin});
  } else if (placedByNode) {
    writes.push_back({kTargetNodeKey, {node.type, interim}});
    writes.push_back({kTargetObjectKey, {}});
    writes.push_back({kTargetNodeKey, node});
  } else {
    if (routing.node != node) writes.push_back({kTargetNodeKey, node});
    writes.push_back({kTargetObjectKey, {}});
  }
  if (routing.record) writes.push_back({kRecordKey, {}});
  return writes;
}

// What a record says of the stream's target.node before the hold: where the hold names the
// stream's home there, the target.node it had (an empty value: none); else nothing.
std::optional<Target> nodeBefore(const Routing& routing) {
  if (routing.home.empty()) return std::nullopt;
  return routing.record ? routing.recordNode.value_or(routing.node) : routing.node;
}

// Holds the stream in `hole`, ending with its home named by target.node (see stream_routing.h;
// a value it holds already is not heard, so "-1" comes between), then the record.
std::vector<MetadataWrite> take(const std::string& hole, const Routing& routing,
                                const std::string& record) {
  std::vector<MetadataWrite> writes = {{kTargetObjectKey, {"", hole}}};
  if (!routing.home.empty()) {
    if (routing.node.value == routing.home) writes.push_back({kTargetNodeKey, {"Spa:Id", "-1"}});
    writes.push_back({kTargetNodeKey, {"Spa:Id", routing.home}});
  }
  writes.push_back({kRecordKey, {kRecordType, record}});
  return writes;
}

}  // namespace

Held heldBy(const Graph& graph, const Target& object, const std::string& ownHole) {
  if (!object.value.starts_with(kHolePrefix)) return Held::kNo;
  if (object.value == ownHole) return Held::kOurs;
  return graph.nodeNamed(object.value, kSinkClass) != 0 ? Held::kByLive : Held::kByGone;
}

Plan plan(Held held, const Routing& routing, bool hold, const std::optional<Target>& remembered,
          const std::string& hole, const std::string& holeNode) {
  Plan result;
  // A hole is never where a stream goes back to: when the stream is in one, the record says.
  const Target recorded = routing.record ? *routing.record : remembered.value_or(Target{});
  switch (held) {
    case Held::kByLive:
      // Another run holds it and gives it back.
      break;
    case Held::kOurs:
      if (hold) {
        result.origin = recorded;
        // Another run that gave the stream back while this one took it removed the record.
        if (!routing.record)
          result.writes.push_back({kRecordKey, {kRecordType, recordText(recorded)}});
      } else {
        result.writes = giveBack(recorded, routing, holeNode);
      }
      break;
    case Held::kByGone:
      // A run that has gone held it: the record it left is where the stream played.
      if (hold) {
        result.origin = recorded;
        result.writes = take(hole, routing, recordText(recorded, nodeBefore(routing)));
      } else {
        result.writes = giveBack(recorded, routing, "-1");
      }
      break;
    case Held::kNo:
      if (hold) {
        // Where it plays now is where it goes back (the user may have moved it meanwhile).
        result.origin = routing.object;
        result.writes = take(hole, routing, recordText(routing.object, nodeBefore(routing)));
      } else if (routing.record) {
        result.writes = {{kRecordKey, {}}};  // it is back already
      }
      break;
  }
  return result;
}

std::string recordText(const Target& origin, const std::optional<Target>& node) {
  nlohmann::json record = nlohmann::json::object();
  if (!origin.value.empty()) {
    record[kTargetObjectKey] = {{"type", origin.type}, {"value", origin.value}};
  }
  if (node) {
    record[kTargetNodeKey] = node->value.empty()
                                 ? nlohmann::json::object()
                                 : nlohmann::json{{"type", node->type}, {"value", node->value}};
  }
  return record.dump();
}

namespace {

// The entry `key` of a record: an empty target when it has none, none when it is no record.
std::optional<Target> entryOf(const std::string& text, const char* key) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto entry = record.find(key);
  if (entry == record.end()) return Target{};
  if (!entry->is_object()) return std::nullopt;
  const auto type = entry->find("type");
  const auto value = entry->find("value");
  if (type == entry->end() || !type->is_string() || value == entry->end() || !value->is_string() ||
      value->get<std::string>().empty()) {
    return std::nullopt;
  }
  return Target{type->get<std::string>(), value->get<std::string>()};
}

// The ID of the node that `target` (the value of `key`) names; empty when none does.
std::string nodeNamedBy(const Graph& graph, const char* key, const Target& target) {
  if (target.value.empty() || target.value.starts_with(kHolePrefix)) return "";
  const bool byId = std::strcmp(key, kTargetNodeKey) == 0;
  for (const auto& [id, node] : graph.nodes) {
    const std::string ident = std::to_string(id);
    if (byId ? ident == target.value
             : graph.prop(node, "object.serial") == target.value ||
                   graph.prop(node, "node.name") == target.value) {
      return ident;
    }
  }
  return "";
}

}  // namespace

std::optional<Target> recordOf(const std::string& text) {
  return entryOf(text, kTargetObjectKey);
}

std::optional<Target> recordNodeOf(const std::string& text) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains(kTargetNodeKey)) return std::nullopt;
  const nlohmann::json& node = record[kTargetNodeKey];
  if (node.is_object() && node.empty()) return Target{};  // it had none
  return entryOf(text, kTargetNodeKey);
}

Routing routingOf(const Graph& graph, std::uint32_t stream) {
  Routing routing;
  if (const auto it = graph.targets.find(stream); it != graph.targets.end()) {
    routing.object = it->second;
  }
  if (const auto it = graph.nodeTargets.find(stream); it != graph.nodeTargets.end()) {
    routing.node = it->second;
  }
  if (const auto it = graph.records.find(stream); it != graph.records.end()) {
    routing.record = it->second;
  }
  if (const auto it = graph.recordNodes.find(stream); it != graph.recordNodes.end()) {
    routing.recordNode = it->second;
  }
  const Target& object = routing.record ? *routing.record : routing.object;
  const Target& node = routing.record ? routing.recordNode.value_or(routing.node) : routing.node;
  routing.home = !object.value.empty() ? nodeNamedBy(graph, kTargetObjectKey, object)
                                       : nodeNamedBy(graph, kTargetNodeKey, node);
  return routing;
}

std::vector<std::pair<std::uint32_t, MetadataWrite>> sweep(const Graph& graph) {
  std::set<std::uint32_t> subjects;
  for (const auto& [subject, target] : graph.targets) subjects.insert(subject);
  for (const auto& [subject, record] : graph.records) subjects.insert(subject);
  std::vector<std::pair<std::uint32_t, MetadataWrite>> writes;
  for (std::uint32_t subject : subjects) {
    const Routing routing = routingOf(graph, subject);
    if (!graph.nodes.contains(subject)) {
      if (routing.record) writes.push_back({subject, {kRecordKey, {}}});
      continue;
    }
    const Held held = heldBy(graph, routing.object, "");
    if (held == Held::kByLive) continue;
    for (MetadataWrite& write : plan(held, routing, false, std::nullopt, "", "-1").writes) {
      writes.push_back({subject, std::move(write)});
    }
  }
  return writes;
}

}  // namespace earshot::pipewire
