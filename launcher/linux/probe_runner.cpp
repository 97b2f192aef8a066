/*
 * Runs a program to its end within a time bound and reports how it ended, with the first part of
 * what it wrote to standard error. The calling thread is blocked throughout: Child waits while
 * draining the pipe, the rest is read afterwards, and the wait status is then sorted into exited,
 * overran or signalled. A failed spawn returns early with only its error set.
 */
#include "probe_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child_spawn.h"
#include "child_wait.h"

namespace quillmere::linux_backend {

ProbeOutcome PosixProbeRunner::run(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds bound, std::size_t errorLimit) {
  ProbeOutcome outcome;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Only the reading end is non-blocking: the probe's writes wait for the drain as usual.
  int errors[2] = {-1, -1};
  if (pipe2(errors, O_CLOEXEC) != 0) {
    // Without a pipe the probe still runs, with its errors going to the null device.
    errors[0] = errors[1] = -1;
  } else {
    fcntl(errors[0], F_SETFL, fcntl(errors[0], F_GETFL) | O_NONBLOCK);
  }
  SpawnOptions options;
  options.environment = &environment_;
  options.standardOutput = null;
  options.standardError = errors[1] >= 0 ? errors[1] : null;
  options.parentDeathSignal = SIGKILL;
  const SpawnResult spawned = spawnChild(program, arguments, options);
  if (null >= 0) close(null);
  if (errors[1] >= 0) close(errors[1]);
  if (spawned.pid < 0) {
    if (errors[0] >= 0) close(errors[0]);
    outcome.error = spawned.error;
    return outcome;
  }

  Child child(spawned.pid);
  child.waitBounded(bound, errors[0], &outcome.errorOutput, errorLimit);
  // What it wrote just before it ended, unless something it left behind holds the pipe.
  if (errors[0] >= 0) {
    char buffer[4096];
    ssize_t n;
    // Keeps reading past the limit but stores no more: with a limit of 100 and 90 bytes held, a
    // read of 30 adds 10.
    while ((n = read(errors[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && outcome.errorOutput.size() < errorLimit) {
        outcome.errorOutput.append(
            buffer, std::min(static_cast<std::size_t>(n), errorLimit - outcome.errorOutput.size()));
      }
    }
    close(errors[0]);
  }
  const int status = child.status();
  if (WIFEXITED(status)) {
    outcome.end = ProbeOutcome::End::Exited;
    outcome.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && child.killed()) {
    // A SIGKILL that Child did not send is not an overrun; it falls through and is reported with
    // its signal number.
    outcome.end = ProbeOutcome::End::Overran;
  } else {
    outcome.end = ProbeOutcome::End::Signalled;
    outcome.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

}  // namespace quillmere::linux_backend
