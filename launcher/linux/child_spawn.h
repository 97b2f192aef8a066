// Starting a child process: one vfork-style spawn for the server and the version probe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmere::linux_backend {

struct SpawnOptions {
  // The child's working directory; empty keeps the launcher's.
  std::string workingDirectory;
  // The child's environment as "NAME=value" entries; null gives it the launcher's own.
  const std::vector<std::string>* environment = nullptr;
  // Descriptors that become the child's standard output and standard error; -1 keeps the
  // launcher's. Standard input is always the launcher's.
  int standardOutput = -1;
  int standardError = -1;
  // Sent to the child when the launcher dies, so that it never outlives the launcher.
  int parentDeathSignal = 0;
};

struct SpawnResult {
  pid_t pid = -1;     // the child, not yet reaped; -1 when it could not be started
  std::string error;  // the description of what failed, when it could not be started
};

// Starts `program` with `arguments` (argv[1...]) directly, no shell. The child shares the
// launcher's memory until it has executed the program (clone with CLONE_VM|CLONE_VFORK), so
// nothing is copied; a child that fails before or at the exec is reaped here and its failure
// returned. Descriptors that are not close-on-exec are inherited.
SpawnResult spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                       const SpawnOptions& options);

}  // namespace quillmere::linux_backend
