/*
 * Copies the environment block and finds the bundle's Contents directory once, at construction;
 * the home and temporary directories are looked up again on each call, so they follow later
 * changes to the process's environment.
 */
#include "linux_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/linux/bundle_module.h"
#include "common/linux/random_uuid.h"

extern char** environ;

namespace quillmere::linux_backend {

LinuxEnvironment::LinuxEnvironment(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {
  for (char** variable = environ; *variable; ++variable) variables_.emplace_back(*variable);
  contents_ = common::bundleContentsDirectory();
}

std::string LinuxEnvironment::homeDirectory() {
  // HOME when it is set, else the user's entry in the user database, else the root.
  if (const char* home = std::getenv("HOME")) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string LinuxEnvironment::temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset and gives /tmp.
  return tmp && *tmp ? tmp : "/tmp";
}

std::string LinuxEnvironment::uuidString() {
  return common::randomUuid();
}

}  // namespace quillmere::linux_backend
