// The interpreter version probe on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Started by spawnChild with both streams on the null device and a parent-death SIGKILL, so a
// killed launcher leaves no probe behind; waited for within the bound it is given.
class PosixProbeRunner : public ProbeRunner {
 public:
  // Probes get `environment` ("NAME=value" each), which must outlive the runner.
  explicit PosixProbeRunner(const std::vector<std::string>& environment)
      : environment_(environment) {}
  std::optional<int> run(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds bound) override;

 private:
  const std::vector<std::string>& environment_;
};

}  // namespace quillmere::linux_backend
