// The process's arguments and places on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

class LinuxEnvironment : public Environment {
 public:
  explicit LinuxEnvironment(std::vector<std::string> arguments)
      : arguments_(std::move(arguments)) {}
  std::vector<std::string> arguments() override { return arguments_; }
  // <dir of /proc/self/exe>/../Resources, as in the bundle.
  std::string resourceDirectory() override;
  std::string homeDirectory() override;
  std::string temporaryDirectory() override;
  std::string uuidString() override;
  // The distribution's interpreter.
  std::vector<std::string> systemPythonCandidates() override { return {"/usr/bin/python3"}; }

 private:
  std::vector<std::string> arguments_;
};

}  // namespace quillmere::linux_backend
