#include "linux_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::linux_backend {

LinuxFileSystem::~LinuxFileSystem() {
  for (int fd : locks_) close(fd);
}

std::optional<std::vector<std::string>> LinuxFileSystem::listDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool LinuxFileSystem::isExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

void LinuxFileSystem::createDirectories(const std::string& path) {
  g_mkdir_with_parents(path.c_str(), 0700);
}

void LinuxFileSystem::createEmptyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

bool LinuxFileSystem::lockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return !held;
  }
  locks_.push_back(fd);
  return true;
}

}  // namespace quillmere::linux_backend
