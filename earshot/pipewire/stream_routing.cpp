#include "stream_routing.h"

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
  const bool placedByNode = !routing.node.value.empty() && routing.node.value != "-1";
  if (!origin.value.empty()) {
    writes.push_back({kTargetObjectKey, origin});
  } else if (placedByNode) {
    writes.push_back({kTargetNodeKey, {routing.node.type, interim}});
    writes.push_back({kTargetObjectKey, {}});
    writes.push_back({kTargetNodeKey, routing.node});
  } else {
    writes.push_back({kTargetObjectKey, {}});
  }
  if (routing.record) writes.push_back({kRecordKey, {}});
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
        result.writes = {{kTargetObjectKey, {"", hole}},
                         {kRecordKey, {kRecordType, recordText(recorded)}}};
      } else {
        result.writes = giveBack(recorded, routing, "-1");
      }
      break;
    case Held::kNo:
      if (hold) {
        // Where it plays now is where it goes back (the user may have moved it meanwhile).
        result.origin = routing.object;
        result.writes = {{kTargetObjectKey, {"", hole}},
                         {kRecordKey, {kRecordType, recordText(routing.object)}}};
      } else if (routing.record) {
        result.writes = {{kRecordKey, {}}};  // it is back already
      }
      break;
  }
  return result;
}

std::string recordText(const Target& origin) {
  nlohmann::json record = nlohmann::json::object();
  if (!origin.value.empty()) {
    record[kTargetObjectKey] = {{"type", origin.type}, {"value", origin.value}};
  }
  return record.dump();
}

std::optional<Target> recordOf(const std::string& text) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto object = record.find(kTargetObjectKey);
  if (object == record.end()) return Target{};
  if (!object->is_object()) return std::nullopt;
  const auto type = object->find("type");
  const auto value = object->find("value");
  if (type == object->end() || !type->is_string() || value == object->end() ||
      !value->is_string() || value->get<std::string>().empty()) {
    return std::nullopt;
  }
  return Target{type->get<std::string>(), value->get<std::string>()};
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
