// The interpreter version probe on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Started by spawnChild with both streams on the null device and a parent-death SIGKILL, so a
// killed launcher leaves no probe behind; waited for within the bound it is given.
class PosixProbeRunner : public ProbeRunner {
 public:
  std::optional<int> run(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds bound) override;
};

}  // namespace quillmere::linux_backend
