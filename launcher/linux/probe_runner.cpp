/*
 * Runs a program with its output discarded, blocks until the bounded wait is over, and reduces the
 * outcome to an exit code, -1 or no value.
 */
#include "probe_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_spawn.h"
#include "child_wait.h"

namespace quillmere::linux_backend {

std::optional<int> PosixProbeRunner::run(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         std::chrono::milliseconds bound) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SpawnOptions options;
  options.environment = &environment_;
  options.standardOutput = null;
  options.standardError = null;
  options.parentDeathSignal = SIGKILL;
  const SpawnResult spawned = spawnChild(program, arguments, options);
  // The launcher's own descriptor is closed whether or not the spawn worked.
  if (null >= 0) close(null);
  if (spawned.pid < 0) return std::nullopt;  // could not be started

  Child child(spawned.pid);
  child.waitBounded(bound);
  const int status = child.status();
  // An exit with code 3 gives 3; a death by SIGKILL has no exit code and gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;  // ended by a signal, or killed for overrunning
}

}  // namespace quillmere::linux_backend
