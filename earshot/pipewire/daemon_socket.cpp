/*
 * Tells whether a PipeWire daemon's socket exists by looking at the file system alone, without
 * connecting.
 */
#include "daemon_socket.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace earshot::pipewire {

bool daemonSocketPresent() {
  const auto isSocket = [](const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  };
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  // An empty variable counts as unset, so `name` has a first character to test.
  const std::string name = remote && *remote ? remote : "pipewire-0";
  if (name.front() == '/') return isSocket(name);
  const char* dir = nullptr;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    // The first variable that is not empty wins.
    if (!dir || !*dir) dir = std::getenv(variable);
  }
  return (dir && *dir && isSocket(std::string(dir) + "/" + name)) ||
         isSocket("/run/pipewire/" + name);
}

}  // namespace earshot::pipewire
