// The part of a PipeWire graph that earshot reads: nodes, ports, links, clients and the
// `default` metadata, as the registry and the bound objects report them, and the snapshot
// the property emulation answers from. Plain data; no libpipewire types, so it is built and
// tested without a daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "earshot/audio_backend.h"
#include "earshot/names.h"
#include "earshot/processes.h"

namespace earshot::pipewire {

using Properties = std::map<std::string, std::string>;

struct Node {
  Properties props;      // the global's properties, then the bound node's full ones
  bool running = false;  // a bound node in the running state
  // A stream's own channel positions (FL, FC, LFE, ...) from its format, once watched; its
  // ports may carry fewer, mixed down by the stream's node for its output.
  std::vector<std::string> channels;
};

struct Port {
  std::uint32_t node = 0;
  bool output = false;
  bool monitor = false;
  std::string channel;  // audio.channel: FL, FR, MONO, ...
};

struct Link {
  std::uint32_t outputNode = 0;
  std::uint32_t outputPort = 0;
  std::uint32_t inputNode = 0;
  std::uint32_t inputPort = 0;
};

struct Client {
  Properties props;
};

// A metadata value with its type (empty: none).
struct Target {
  std::string type;
  std::string value;
  bool operator==(const Target&) const = default;
};

struct Graph {
  std::map<std::uint32_t, Node> nodes;
  std::map<std::uint32_t, Port> ports;
  std::map<std::uint32_t, Link> links;
  std::map<std::uint32_t, Client> clients;
  std::string defaultSink;                      // node.name of default.audio.sink
  std::map<std::uint32_t, Target> targets;      // node -> its target.object in `default`
  std::map<std::uint32_t, Target> nodeTargets;  // node -> its target.node in `default`
  // node -> the target.object earshot's record in `default` says it goes back to
  std::map<std::uint32_t, Target> records;
  // node -> the target.node that record says it had, where it says
  std::map<std::uint32_t, Target> recordNodes;
  // Counts the `default` metadata objects read: a session manager that starts again makes a
  // new one, empty.
  std::uint32_t metadataGeneration = 0;

  std::string prop(const Node& node, const std::string& key) const;
  // The node whose node.name is `name` and whose media.class is `mediaClass`; 0 when none.
  std::uint32_t nodeNamed(const std::string& name, const std::string& mediaClass) const;
};

inline constexpr char kStreamClass[] = "Stream/Output/Audio";
inline constexpr char kSinkClass[] = "Audio/Sink";
inline constexpr char kSourceClass[] = "Audio/Source";
inline constexpr char kVirtualSourceClass[] = "Audio/Source/Virtual";
// The application name earshot connects with; nodes of such clients are earshot's own.
inline constexpr const char* kClientName = kProgramName;
// Node names of the sinks that hold a muted process's streams ("holes"); each run's has a name
// of its own.
inline constexpr char kHolePrefix[] = "quillmere.mute.";

// The PID of a client's claim when it holds (`claimedPid` over this host's facts).
using ClaimCheck = std::function<std::optional<std::uint32_t>(const ProcessClaim& claim)>;

// A stream node in the core's terms. A native client's PID is the one the daemon verified; a
// stream that the pulse server made for its client carries that client's claim, which counts
// only when `check` gives its PID. The name is the application's, else the node's.
OutputStream outputStreamOf(const Graph& graph, std::uint32_t streamNode, const ClaimCheck& check);

// The process a stream node belongs to (processes.h).
ProcessInfo processOf(const Graph& graph, std::uint32_t streamNode, const ClaimCheck& check);

// True for a stream node that is an application's output (not one of the pulse server's
// modules, not earshot's own).
bool isAppStream(const Graph& graph, std::uint32_t node);

// The object.path of a capture device's source: this prefix, then the node name of its run's
// hole. The source lingers once its run's connection has gone, so that its readers hear
// silence until the next run ends them (capture_device.h); it then names no client.
inline constexpr char kInputPathPrefix[] = "quillmere.input:";

// True for a node that a client named earshot made, and for a capture device's source.
bool isOwn(const Graph& graph, const Node& node);

// A node's ports in one direction for the left and right channels: FL and FR; a node with one
// port (mono) gives it for both, one without FL and FR its first two. Zero while it has none.
struct StereoPorts {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool complete() const { return left != 0 && right != 0; }
};
StereoPorts stereoPorts(const Graph& graph, std::uint32_t node, bool output);

// True for a stream that plays into a capture device's output (a sink of earshot's own other
// than a hole): where the user put it, where its client asked to play, or where it is linked.
// Such a stream is the mixer's own output and never goes into a tap.
bool playsIntoCaptureDevice(const Graph& graph, std::uint32_t stream);

// Processes from the application streams (grouped, in node order); sinks, sources and virtual
// sources other than earshot's own as devices (input channels: a source's output ports); the
// default output from default.audio.sink.
AudioSnapshot snapshotOf(const Graph& graph, const ClaimCheck& check);

}  // namespace earshot::pipewire
