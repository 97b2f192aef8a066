// The launcher module's entry: the GLib part of the launcher, as main hands it over.
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/linux/desktop.h"
#include "launcher/linux/gio_application.h"
#include "launcher/linux/launcher_module.h"
#include "launcher/linux/main_queue.h"
#include "launcher/linux/module_http_client.h"
#include "launcher/linux/server_process.h"

namespace quillmere::linux_backend {
namespace {

// Puts the launcher's GLib services together within a single call, hands them to a shared
// Launcher, runs the event loop and ends the process with the loop's status.
class GlibLauncherModule : public LauncherModule {
 public:
  [[noreturn]] void run(LinuxEnvironment& environment, LinuxFileSystem& files,
                        PosixProbeRunner& probes, bool selfTest) override {
    // The queue is declared before the application, which keeps a reference to it.
    const std::vector<std::string> arguments = environment.arguments();
    GlibProcessFactory processes(environment.launchEnvironment());
    GlibMainQueue queue;
    ModuleHttpClient http(environment.frameworksDirectory());
    GioApplication application(queue, selfTest, GioApplication::startedByTheBus(arguments),
                               Desktop::open(environment.frameworksDirectory()),
                               environment.resourceDirectory());

    // This is the owning reference, as the application holds the launcher only weakly. It is reset
    // by hand after the loop: end() never returns, so no local's destructor runs.
    auto launcher = std::make_shared<Launcher>(
        LauncherServices{environment, files, probes, processes, queue, http, application});
    application.setDelegate(launcher);
    const int status = application.run();
    launcher.reset();
    application.end(status);
  }
};

}  // namespace
}  // namespace quillmere::linux_backend

// C linkage keeps the symbol's name unmangled. Each call returns the same static object, which the
// caller must not delete.
extern "C" quillmere::linux_backend::LauncherModule* quillmere_open_launcher() {
  static quillmere::linux_backend::GlibLauncherModule module;
  return &module;
}
