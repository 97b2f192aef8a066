// The interpreter version probe on Linux.
#pragma once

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
  ProbeOutcome run(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds bound, std::size_t errorLimit) override;

 private:
  const std::vector<std::string>& environment_;
};

}  // namespace quillmere::linux_backend
