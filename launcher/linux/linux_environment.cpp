#include "linux_environment.h"

#include <glib.h>
#include <unistd.h>

#include "common/linux/random_uuid.h"

extern char** environ;

namespace quillmere::linux_backend {

LinuxEnvironment::LinuxEnvironment(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {
  for (char** variable = environ; *variable; ++variable) variables_.emplace_back(*variable);
}

std::string LinuxEnvironment::resourceDirectory() {
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../Resources";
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
