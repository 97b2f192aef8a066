// A process tap on PipeWire: a stereo capture node of earshot's own, fed by links from every
// output port of every stream node of the process (streams it opens later included), beside
// the process's own links, which stay as they are. While its capture device is read, the
// process's streams are held in a sink of earshot's own that is heard nowhere (the "hole"),
// through their target.object in the `default` metadata; what was there before is recorded
// beside it and written back when reading stops (see stream_routing.h). The tap plays into the
// hole, and the hole plays, with its monitor muted, into every output the process's streams
// play on; a stream is held in the hole only once that is in place. So the streams, the tap and
// the hole stay in one graph with those outputs, under the outputs' clock, while the streams
// move: on PipeWire 0.3.65 a native client whose graph was split off and joined again while it
// played could stay silent, in the tap and on its output, with every node running and every
// link active. The hole goes with earshot's connection, and the session manager then links the
// streams to their outputs again, so the mute undoes itself however earshot ends; the next run puts
// the target back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "earshot/pipewire/connection.h"
#include "earshot/pipewire/graph.h"
#include "earshot/pipewire/tap_plan.h"

namespace earshot::pipewire {

// Applies the tap's plans (tap_plan.h) through the connection and keeps what they made.
class Tap {
 public:
  Tap(AudioObjectID process, std::unique_ptr<Made> node, std::unique_ptr<Made> hole,
      std::string holeName)
      : node_(std::move(node)), hole_(std::move(hole)) {
    state_.process = process;
    state_.holeName = std::move(holeName);
  }

  const Made& node() const { return *node_; }
  const Made& hole() const { return *hole_; }
  const std::string& holeName() const { return state_.holeName; }
  // Brings the links up to the process's current streams and ports, and holds the streams in
  // the hole exactly while `read`.
  void update(Connection& connection, const ClaimCheck& check, bool read);
  // Gives the streams their own targets back.
  void release(Connection& connection);
  // True once the streams given back play on their outputs again (tap_plan.h).
  bool onOutputs(const Graph& graph) const { return pipewire::onOutputs(graph, state()); }

 private:
  // `state_` with what the made objects are now.
  TapState state() const;
  void apply(Connection& connection, const TapPlan& plan);
  void write(Connection& connection,
             const std::vector<std::pair<std::uint32_t, MetadataWrite>>& writes);

  std::unique_ptr<Made> node_;
  std::unique_ptr<Made> hole_;
  // The scalars and records of the tap's state; the links are the made objects below.
  TapState state_;
  std::map<PortPair, std::unique_ptr<Made>> links_;
  std::vector<std::unique_ptr<Made>> intoHole_;  // the tap's links into the hole
  // Output node -> the hole's links into it.
  std::map<std::uint32_t, std::vector<std::unique_ptr<Made>>> outputs_;
};

}  // namespace earshot::pipewire
