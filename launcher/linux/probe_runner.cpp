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

PosixProbeRunner::~PosixProbeRunner() {
  discardAhead();
}

void PosixProbeRunner::startAhead(const std::string& program,
                                  const std::vector<std::string>& arguments) {
  discardAhead();
  Started probe = start(program, arguments);
  // One that could not be started is tried again, and its failure told, by `run`.
  if (probe.pid < 0) return;
  ahead_ = std::move(probe);
}

void PosixProbeRunner::discardAhead() {
  if (!ahead_) return;
  Child child(ahead_->pid);
  child.signal(SIGKILL);
  child.waitBounded(std::chrono::milliseconds(0));
  if (ahead_->errors >= 0) close(ahead_->errors);
  ahead_.reset();
}

ProbeOutcome PosixProbeRunner::run(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds bound, std::size_t errorLimit) {
  if (ahead_ && ahead_->program == program && ahead_->arguments == arguments) {
    Started probe = std::move(*ahead_);
    ahead_.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - probe.at);
    return finish(probe, std::max(bound - elapsed, std::chrono::milliseconds(0)), errorLimit);
  }
  discardAhead();
  Started probe = start(program, arguments);
  return finish(probe, bound, errorLimit);
}

PosixProbeRunner::Started PosixProbeRunner::start(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
  Started probe;
  probe.program = program;
  probe.arguments = arguments;
  probe.at = std::chrono::steady_clock::now();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Only the reading end is non-blocking: the probe's writes wait for the drain as usual.
  int errors[2] = {-1, -1};
  if (pipe2(errors, O_CLOEXEC) != 0) {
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
    probe.error = spawned.error;
    return probe;
  }
  probe.pid = spawned.pid;
  probe.errors = errors[0];
  return probe;
}

ProbeOutcome PosixProbeRunner::finish(Started& probe, std::chrono::milliseconds bound,
                                      std::size_t errorLimit) {
  ProbeOutcome outcome;
  if (probe.pid < 0) {
    outcome.error = probe.error;
    return outcome;
  }
  Child child(probe.pid);
  child.waitBounded(bound, probe.errors, &outcome.errorOutput, errorLimit);
  // What it wrote just before it ended, unless something it left behind holds the pipe.
  if (probe.errors >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(probe.errors, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && outcome.errorOutput.size() < errorLimit) {
        outcome.errorOutput.append(
            buffer, std::min(static_cast<std::size_t>(n), errorLimit - outcome.errorOutput.size()));
      }
    }
    close(probe.errors);
    probe.errors = -1;
  }
  const int status = child.status();
  if (WIFEXITED(status)) {
    outcome.end = ProbeOutcome::End::Exited;
    outcome.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && child.killed()) {
    outcome.end = ProbeOutcome::End::Overran;
  } else {
    outcome.end = ProbeOutcome::End::Signalled;
    outcome.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

}  // namespace quillmere::linux_backend
