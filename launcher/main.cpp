// The launcher's entry: builds the real platform and runs the event loop.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/linux/desktop.h"
#include "launcher/linux/glib_backend.h"
#include "launcher/linux/linux_system.h"
#include "launcher/texts.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  using namespace quillmere::linux_backend;

  std::vector<std::string> arguments(argv, argv + argc);
  const bool selfTest =
      std::find(arguments.begin(), arguments.end(), texts::kSelfTestFlag) != arguments.end();

  LinuxEnvironment environment(arguments);
  LinuxFileSystem files;
  PosixProbeRunner probes;
  GlibProcessFactory processes;
  GlibMainQueue queue;
  CurlHttpClient http;
  GioApplication application(selfTest,
                             Desktop::open(environment.resourceDirectory() + "/../Frameworks"),
                             environment.resourceDirectory());

  auto launcher = std::make_shared<Launcher>(
      LauncherServices{environment, files, probes, processes, queue, http, application});
  application.setDelegate(launcher);
  application.run();
  launcher.reset();
  return 0;
}
