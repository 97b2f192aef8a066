// Files and directories on Linux.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

class LinuxFileSystem : public FileSystem {
 public:
  std::optional<std::vector<std::string>> listDirectory(const std::string& path) override;
  bool isExecutable(const std::string& path) override;
  void createDirectories(const std::string& path) override;
  void createEmptyFile(const std::string& path) override;
};

}  // namespace quillmere::linux_backend
