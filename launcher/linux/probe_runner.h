// The interpreter version probe on Linux.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Started by spawnChild with standard output on the null device, standard error on a pipe and
// a parent-death SIGKILL, so a killed launcher leaves no probe behind; waited for within the
// bound it is given.
class PosixProbeRunner : public ProbeRunner {
 public:
  // Probes get `environment` ("NAME=value" each), which must outlive the runner.
  explicit PosixProbeRunner(const std::vector<std::string>& environment)
      : environment_(environment) {}
  ~PosixProbeRunner() override;
  PosixProbeRunner(const PosixProbeRunner&) = delete;
  PosixProbeRunner& operator=(const PosixProbeRunner&) = delete;

  // Starts the probe that `run` is expected to be asked for first, so that it runs while the
  // rest of the process starts. The first `run` with the same program and arguments waits for
  // this one, its bound counted from this start; a `run` of anything else first kills and
  // reaps it, as does the runner's end.
  void startAhead(const std::string& program, const std::vector<std::string>& arguments);

  ProbeOutcome run(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds bound, std::size_t errorLimit) override;

 private:
  struct Started {
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::steady_clock::time_point at;
    pid_t pid = -1;
    int errors = -1;  // the reading end of its standard error, or -1
    std::string error;
  };
  Started start(const std::string& program, const std::vector<std::string>& arguments);
  static ProbeOutcome finish(Started& probe, std::chrono::milliseconds bound,
                             std::size_t errorLimit);
  void discardAhead();

  const std::vector<std::string>& environment_;
  std::optional<Started> ahead_;
};

}  // namespace quillmere::linux_backend
