// A PipeWire tap's decisions over the graph and what the tap holds, as plain data, with no
// daemon calls: which port pairs to link into the tap and which links to forget, the mix-down
// volume, how the mute sink (the "hole") joins the outputs the process plays on, and which
// streams are held in it. The tap (tap.h) applies a plan through its connection, as pw-link
// finds its ports apart from making its links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "earshot/pipewire/graph.h"
#include "earshot/pipewire/stream_routing.h"

namespace earshot::pipewire {

// The sides of a stereo mix-down that a channel feeds: 1 left, 2 right, 3 both, 0 none.
int sidesOf(const std::string& channel);
// The most of `channels` that feed one side of the mix-down. Each feeds its sides at unity gain
// at most, so a sum of full-scale channels reaches at most this many times full scale.
std::size_t mostPerSide(const std::vector<std::string>& channels);

// A link by its ports: a stream's output port and the tap's input port it feeds.
using PortPair = std::pair<std::uint32_t, std::uint32_t>;

// What a tap holds, as plain data.
struct TapState {
  AudioObjectID process = 0;
  std::uint32_t node = 0;  // the tap's node, 0 until the daemon has bound it
  std::uint32_t hole = 0;  // the hole's node, likewise
  std::string holeName;
  // The links the tap made into itself: true for one the daemon refused.
  std::map<PortPair, bool> links;
  std::uint32_t metadataGeneration = 0;  // of the metadata `muted` was recorded in
  float volume = 1.0f;                   // the tap's monitor volume as last set
  bool holeMuted = false;
  bool intoHole = false;            // the tap's links into the hole are made
  std::set<std::uint32_t> outputs;  // outputs the hole's links go into
  // Stream node -> the target.object it goes back to, as this run recorded it.
  std::map<std::uint32_t, Target> muted;
  // Streams this run gave back that the session manager has not linked to an output yet.
  std::set<std::uint32_t> returning;
};

// A link to make, from a stream's output port into the tap's input port.
struct PortLink {
  std::uint32_t outputNode = 0;
  std::uint32_t outputPort = 0;
  std::uint32_t inputNode = 0;
  std::uint32_t inputPort = 0;
  bool operator==(const PortLink&) const = default;
};

// The links, the volume and the hole's join that bring a tap up to the graph, in the order
// they are applied.
struct TapPlan {
  std::vector<PortPair> forget;  // links whose ports went, that were refused, or of the mixer
  // A session manager that started again has a new `default` metadata: the target.object of
  // each stream this run held, written back there first (`metadataGeneration` is the new one).
  std::uint32_t metadataGeneration = 0;
  std::vector<std::pair<std::uint32_t, Target>> restore;
  std::vector<std::uint32_t> streams;  // the process's streams heard in the tap, in node order
  std::vector<std::uint32_t> mixers;   // its streams that play into a capture device
  std::vector<PortLink> links;
  std::optional<float> volume;  // set on the tap when it changes
  bool muteHole = false;        // mute the hole's monitor, once and before it joins anything
  bool linkIntoHole = false;    // link the tap into the hole
  std::vector<std::uint32_t> outputsGone;    // outputs that went, whose links are forgotten
  std::vector<std::uint32_t> outputsToJoin;  // outputs to link the hole into
};

// The plan for `state` over `graph`; none while the tap's own input ports are not there.
std::optional<TapPlan> planTap(const Graph& graph, const TapState& state, const ClaimCheck& check);

// Which streams are held in the hole, and the writes into `default` that hold them or give
// them back, once a plan's links are made.
struct HoldPlan {
  std::vector<std::uint32_t> hold;
  std::vector<std::pair<std::uint32_t, MetadataWrite>> writes;  // in this order
  std::map<std::uint32_t, Target> muted;                        // the tap's record after them
  std::set<std::uint32_t> returning;                            // and the streams on their way
};

// True once the hole plays, with its ports configured, into every output that `streams` are
// linked to and the tap plays into the hole: a stream moved into the hole then stays in one
// graph with its outputs.
bool joined(const Graph& graph, const TapState& state, const std::vector<std::uint32_t>& streams);

// The holds for `plan`'s streams over the graph and the state its links brought: `streams` are
// held exactly while `read` and the hole is joined, the mixer's own streams never. Nothing
// without a `default` metadata (`metadata`), where nothing says where a stream plays.
HoldPlan planHolds(const Graph& graph, const TapState& state, const TapPlan& plan, bool read,
                   bool metadata);

// True once each stream this run gave back is linked into a node that is not earshot's: the
// session manager, which moves a stream by taking its links into the hole away before it links
// it to its output, has placed it there, so that the hole and the tap can go without leaving
// it with no link at all.
bool onOutputs(const Graph& graph, const TapState& state);

// The writes that give back every stream this run still holds in its hole.
HoldPlan planRelease(const Graph& graph, const TapState& state, bool metadata);

}  // namespace earshot::pipewire
