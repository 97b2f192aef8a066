/*
 * Copies the environment and finds the bundle's Contents directory once, at construction; the
 * directories and UUIDs below are asked for anew on each call.
 */
#include "linux_environment.h"

#include <glib.h>
#include <unistd.h>

#include "common/linux/bundle_module.h"
#include "common/linux/random_uuid.h"

extern char** environ;

namespace quillmere::linux_backend {

LinuxEnvironment::LinuxEnvironment(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {
  // The array ends with a null pointer; each string is copied, so later changes don't reach
  // variables_.
  for (char** variable = environ; *variable; ++variable) variables_.emplace_back(*variable);
  contents_ = common::bundleContentsDirectory();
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
