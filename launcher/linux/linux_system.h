// The Linux environment, files and version probe.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// The arguments are kept from construction; the other answers are worked out on each call.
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

 private:
  std::vector<std::string> arguments_;
};

// Keeps no state. The two create methods return nothing, so a caller that needs the result must
// check for it separately.
class LinuxFileSystem : public FileSystem {
 public:
  std::optional<std::vector<std::string>> listDirectory(const std::string& path) override;
  bool isExecutable(const std::string& path) override;
  void createDirectories(const std::string& path) override;
  void createEmptyFile(const std::string& path) override;
};

// Version probes, bounded at 5 seconds.
class PosixProbeRunner : public ProbeRunner {
 public:
  // Blocks the caller. Gives the exit code, -1 when a signal ended the program, or no value when
  // it could not be started.
  std::optional<int> run(const std::string& program,
                         const std::vector<std::string>& arguments) override;
};

}  // namespace quillmere::linux_backend
