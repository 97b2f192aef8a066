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

#include "earshot/audio_backend.h"

namespace earshot::pipewire {

using Properties = std::map<std::string, std::string>;

struct Node {
  Properties props;      // the global's properties, then the bound node's full ones
  bool running = false;  // a bound node in the running state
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

  std::string prop(const Node& node, const std::string& key) const;
  // The node whose node.name is `name` and whose media.class is `mediaClass`; 0 when none.
  std::uint32_t nodeNamed(const std::string& name, const std::string& mediaClass) const;
};

inline constexpr char kStreamClass[] = "Stream/Output/Audio";
inline constexpr char kSinkClass[] = "Audio/Sink";
inline constexpr char kSourceClass[] = "Audio/Source";
inline constexpr char kVirtualSourceClass[] = "Audio/Source/Virtual";
// The application name earshot connects with; nodes of such clients are earshot's own.
inline constexpr char kClientName[] = "earshot";
// Node names of the sinks that hold a muted process's streams ("holes"); each run's has a name
// of its own.
inline constexpr char kHolePrefix[] = "quillmere.mute.";

// Object IDs: the kind in the high bits, the daemon's own number below.
inline constexpr AudioObjectID kDeviceBase = 0x20000000;
inline constexpr AudioObjectID kProcessByPid = 0x40000000;
inline constexpr AudioObjectID kProcessByStream = 0x50000000;

// A property value that is an unsigned decimal number of 32 bits; none for anything else.
std::optional<std::uint32_t> decimal(const std::string& text);

// Whether a claimed PID names the process that claims it: the binary running as `pid` is
// `binary`, on this host `host`.
using ClaimCheck =
    std::function<bool(std::uint32_t pid, const std::string& binary, const std::string& host)>;

// The process a stream node belongs to. A native client's is the PID the daemon verified; a
// stream that the pulse server made for its client carries that client's claim, which counts
// only when `check` holds. A stream without a PID that holds is a process of its own, shown by
// its application name.
ProcessInfo processOf(const Graph& graph, std::uint32_t streamNode, const ClaimCheck& check);

// True for a stream node that is an application's output (not one of the pulse server's
// modules, not earshot's own).
bool isAppStream(const Graph& graph, std::uint32_t node);

// True for a node that a client named earshot made.
bool isOwn(const Graph& graph, const Node& node);

// True for a stream that plays into a capture device's output (a sink of earshot's own other
// than a hole): where the user put it, where its client asked to play, or where it is linked.
// Such a stream is the mixer's own output and never goes into a tap.
bool playsIntoCaptureDevice(const Graph& graph, std::uint32_t stream);

// Processes from the application streams (grouped, in node order); sinks, sources and virtual
// sources other than earshot's own as devices (input channels: a source's output ports); the
// default output from default.audio.sink.
AudioSnapshot snapshotOf(const Graph& graph, const ClaimCheck& check);

}  // namespace earshot::pipewire
