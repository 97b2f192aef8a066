// Files and directories on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

class LinuxFileSystem : public FileSystem {
 public:
  LinuxFileSystem() = default;
  LinuxFileSystem(const LinuxFileSystem&) = delete;
  LinuxFileSystem& operator=(const LinuxFileSystem&) = delete;
  ~LinuxFileSystem() override;
  std::optional<std::vector<std::string>> listDirectory(const std::string& path) override;
  bool isExecutable(const std::string& path) override;
  void createDirectories(const std::string& path) override;
  FileResult writePrivateFile(const std::string& path, const std::string& contents) override;
  void removeFile(const std::string& path) override;
  // flock on a descriptor kept open (close-on-exec, so no child holds the lock).
  LockResult lockFile(const std::string& path) override;

 private:
  std::vector<int> locks_;
};

}  // namespace quillmere::linux_backend
