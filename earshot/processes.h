// Whose an output stream is, decided once for every backend: the rule by which a client's
// claim about its process holds, and the grouping of streams into process objects. Backends
// translate their streams into `OutputStream`s and their clients' properties into
// `ProcessClaim`s; the facts about this host come through `HostFacts`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_backend.h"

namespace earshot {

// A property value that is an unsigned decimal number of 32 bits; none for anything else.
std::optional<std::uint32_t> decimal(const std::string& text);

// What a sound-server client says of the process it runs in. The server passes it on
// unchecked: a client in a PID namespace (a sandboxed app) claims a PID that names some other
// process here, and any client can claim anything.
struct ProcessClaim {
  std::string pid;        // as the client wrote it
  std::string binary;     // the base name of its executable
  std::string host;       // the host name it runs on
  std::string machineId;  // empty when the client did not say
};

// What this host knows about itself and its processes.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual std::string hostName() = 0;
  // Empty when unknown.
  virtual std::string machineId() = 0;
  // The base name of the executable `pid` runs; empty when it cannot be read (another user's
  // process, or none).
  virtual std::string executableName(std::uint32_t pid) = 0;
  // The kernel's short name of `pid` (at most 15 bytes); empty when there is no such process.
  virtual std::string shortName(std::uint32_t pid) = 0;
};

// The PID of a claim that holds: it is a decimal PID, the client runs on this machine (its
// machine ID, when it gave one, and its host name are this host's), and the process the PID
// names runs the claimed binary. A claim without a binary or a host cannot be checked and does
// not hold. Another user's process, whose executable cannot be read, holds when the short name
// the kernel keeps begins the claimed binary.
std::optional<std::uint32_t> claimedPid(const ProcessClaim& claim, HostFacts& host);

// One output stream of an application, in neutral terms.
struct OutputStream {
  std::uint32_t number = 0;          // the server's own number for the stream
  std::optional<std::uint32_t> pid;  // verified by the server, or a claim that holds
  std::string name;                  // the application's name
  bool running = false;              // plays now
};

// The process object a stream belongs to: by its PID when it has one that fits the ID scheme,
// otherwise a process of its own, shown under its application's name with its object ID in
// place of the PID.
ProcessInfo processOf(const OutputStream& stream);

// The process objects of `streams`, in the order of each one's first stream; a process runs
// output while any of its streams does.
std::vector<ProcessInfo> processesOf(const std::vector<OutputStream>& streams);

}  // namespace earshot
