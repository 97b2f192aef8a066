// Files and directories on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

class LinuxFileSystem : public FileSystem {
 public:
  LinuxFileSystem() = default;
  LinuxFileSystem(const LinuxFileSystem&) = delete;
  LinuxFileSystem& operator=(const LinuxFileSystem&) = delete;
  std::optional<std::vector<std::string>> listDirectory(const std::string& path) override;
  bool isExecutable(const std::string& path) override;
  // The directory stays open; its files are opened relative to it (openat), never by path.
  OpenedDirectory openDirectory(const std::string& path) override;
};

}  // namespace quillmere::linux_backend
