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

namespace earshot::pipewire {

// The sides of a stereo mix-down that a channel feeds: 1 left, 2 right, 3 both, 0 none.
int sidesOf(const std::string& channel);
// The most of `channels` that feed one side of the mix-down. Each feeds its sides at unity gain
// at most, so a sum of full-scale channels reaches at most this many times full scale.
std::size_t mostPerSide(const std::vector<std::string>& channels);

class Tap {
 public:
  Tap(AudioObjectID process, std::unique_ptr<Made> node, std::unique_ptr<Made> hole,
      std::string holeName)
      : process_(process),
        node_(std::move(node)),
        hole_(std::move(hole)),
        holeName_(std::move(holeName)) {}

  const Made& node() const { return *node_; }
  const Made& hole() const { return *hole_; }
  const std::string& holeName() const { return holeName_; }
  // Brings the links up to the process's current streams and ports, and holds the streams in
  // the hole exactly while `read`.
  void update(Connection& connection, const ClaimCheck& check, bool read);
  // Gives the streams their own targets back.
  void release(Connection& connection);

 private:
  void mute(Connection& connection, std::uint32_t stream, bool read);
  // Links the tap into the hole and the hole, muted, into the outputs `streams` play on; true
  // once all of it is in place.
  bool join(Connection& connection, const std::vector<std::uint32_t>& streams);

  AudioObjectID process_;
  std::unique_ptr<Made> node_;
  std::unique_ptr<Made> hole_;
  std::string holeName_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Made>> links_;
  // Stream node -> the target.object it goes back to, as this run recorded it.
  std::map<std::uint32_t, Target> muted_;
  std::uint32_t metadataGeneration_ = 0;  // of the metadata `muted_` was recorded in
  float volume_ = 1.0f;
  std::vector<std::unique_ptr<Made>> intoHole_;  // the tap's links into the hole
  bool holeMuted_ = false;
  // Output node -> the hole's links into it.
  std::map<std::uint32_t, std::vector<std::unique_ptr<Made>>> outputs_;
};

}  // namespace earshot::pipewire
