// The process's arguments and places on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

class LinuxEnvironment : public Environment {
 public:
  // Takes the launcher's environment as it is now: build it before anything (GTK, say) changes
  // the process's environment.
  explicit LinuxEnvironment(std::vector<std::string> arguments);
  std::vector<std::string> arguments() override { return arguments_; }
  // The bundle's Contents/Resources beside the directory of /proc/self/exe (Contents/MacOS),
  // as a clean absolute path.
  std::string resourceDirectory() override { return contents_ + "/Resources"; }
  // The bundle's Contents/Frameworks, where the desktop module is.
  std::string frameworksDirectory() const { return contents_ + "/Frameworks"; }
  std::string homeDirectory() override;
  std::string temporaryDirectory() override;
  std::string uuidString() override;
  // The distribution's interpreter.
  std::vector<std::string> systemPythonCandidates() override { return {"/usr/bin/python3"}; }
  // The launcher's environment as it was when the launcher started, "NAME=value" each: what
  // its children get.
  const std::vector<std::string>& launchEnvironment() const { return variables_; }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> variables_;
  std::string contents_;  // the bundle's Contents directory
};

}  // namespace quillmere::linux_backend
