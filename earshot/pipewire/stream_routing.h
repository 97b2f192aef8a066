// Where a stream plays, as the `default` metadata says, and what a capture writes there to
// hold the stream in its mute sink (its "hole") and to give it back. The session manager
// routes a stream by its target.object (0.4 also by target.node) and remembers every change
// of either for the program. So the place a stream played before a capture is kept in the
// server too, as a record of earshot's own beside target.object: every run reads it there,
// the run that holds the stream when reading stops gives the stream back from it, and any
// later run gives back what a killed run left. Plain data; decided without a daemon.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "earshot/pipewire/graph.h"

namespace earshot::pipewire {

inline constexpr char kTargetObjectKey[] = "target.object";
inline constexpr char kTargetNodeKey[] = "target.node";
// earshot's record (kRecordKey) of a held stream's target.object before the hold ({} when it
// had none and followed the default) is of this type.
inline constexpr char kRecordType[] = "Spa:String:JSON";

// A stream's entries in `default`. An empty value: no such entry.
struct Routing {
  Target object;                 // target.object
  Target node;                   // target.node
  std::optional<Target> record;  // earshot's record: the target.object to give back
  // The target.node the record says the stream had (an empty value: none); none when the
  // record does not say.
  std::optional<Target> recordNode;
  // The ID of the node where the stream plays when it is not held (what its record, else its
  // own target, names); empty when it follows the default output.
  std::string home;
};

// What a stream's target.object is, as far as the holes go.
enum class Held {
  kNo,      // the user's or the session manager's target, or none
  kOurs,    // this run's hole
  kByLive,  // another run's hole, which is there
  kByGone,  // a hole that has gone with its run
};

Held heldBy(const Graph& graph, const Target& object, const std::string& ownHole);

// One write into `default` for the stream: an empty value removes the key.
struct MetadataWrite {
  std::string key;
  Target value;
  bool operator==(const MetadataWrite&) const = default;
};

struct Plan {
  std::vector<MetadataWrite> writes;  // in this order
  // The target.object the stream goes back to, which the run keeps beside the record while
  // it holds the stream; none once the run holds it no more.
  std::optional<Target> origin;
};

// The writes that hold the stream in this run's hole `hole` (`hold`), or give it back.
// The session manager remembers, for the stream's program, the target of every write of
// target.object or target.node (0.4 and 0.5 alike, a second later): a hold that named the hole
// last would leave it remembering no output for the program, and a run killed while it holds
// gives nothing back. So a hold ends by naming the stream's home by target.node, which routes
// nothing while target.object names the hole, and which the memory keeps however the run ends.
// `remembered`: the origin this run kept when it took the stream. `holeNode`: the hole's node
// ID, the interim target.node while a target.node is given back (see the .cpp).
// A sweep of what other runs left is this with no hole of its own.
Plan plan(Held held, const Routing& routing, bool hold, const std::optional<Target>& remembered,
          const std::string& hole, const std::string& holeNode);

// The record's text, and back; none for a text that is no record. `node`: the target.node
// the stream had (an empty value: none), where the hold names the stream's home there.
std::string recordText(const Target& origin, const std::optional<Target>& node = std::nullopt);
std::optional<Target> recordOf(const std::string& text);
// The target.node a record says the stream had (an empty value: none); none when it does not
// say.
std::optional<Target> recordNodeOf(const std::string& text);

// The stream's entries as the graph holds them.
Routing routingOf(const Graph& graph, std::uint32_t stream);

// The writes, subject by subject, that give back every stream that a run which has gone left
// in its hole, and drop records that nothing needs any more (the stream is back, or gone).
std::vector<std::pair<std::uint32_t, MetadataWrite>> sweep(const Graph& graph);

}  // namespace earshot::pipewire
