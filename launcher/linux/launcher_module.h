// The launcher's GLib part: the main loop, the server processes, the application with its
// desktop and the HTTP client, and the launcher run on them. It lives in a module of the
// bundle (Contents/Frameworks) so that the program itself links libc alone: its first code (a
// self-test's early probe) runs before GLib and what GIO brings are mapped and bound, and
// the module loads while that probe runs.
#pragma once

#include "launcher/linux/linux_environment.h"
#include "launcher/linux/linux_file_system.h"
#include "launcher/linux/probe_runner.h"

namespace quillmere::linux_backend {

class LauncherModule {
 public:
  virtual ~LauncherModule() = default;

  // Builds the GLib part on the program's environment, file system and probe runner (which
  // may have a probe started ahead), runs the launcher and ends the process with its status.
  [[noreturn]] virtual void run(LinuxEnvironment& environment, LinuxFileSystem& files,
                                PosixProbeRunner& probes, bool selfTest) = 0;
};

// The module's entry: the launcher's GLib part, kept for the life of the process.
extern "C" LauncherModule* quillmere_open_launcher();
inline constexpr char kLauncherModule[] = "libquillmere_launcher.so";
inline constexpr char kLauncherEntry[] = "quillmere_open_launcher";

}  // namespace quillmere::linux_backend
