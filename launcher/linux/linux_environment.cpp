#include "linux_environment.h"

#include <glib.h>
#include <unistd.h>

#include "common/linux/random_uuid.h"

extern char** environ;

namespace quillmere::linux_backend {

namespace {

// `path` without its last component; "/" for a component at the root.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

LinuxEnvironment::LinuxEnvironment(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {
  for (char** variable = environ; *variable; ++variable) variables_.emplace_back(*variable);
  // The kernel gives the executable's path absolute and resolved.
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  contents_ = parentOf(parentOf(exe));
  if (contents_ == "/") contents_.clear();  // no doubled separator below
}

std::string LinuxEnvironment::homeDirectory() {
  return g_get_home_dir();
}

std::string LinuxEnvironment::temporaryDirectory() {
  return g_get_tmp_dir();
}

std::string LinuxEnvironment::uuidString() {
  return common::randomUuid();
}

}  // namespace quillmere::linux_backend
