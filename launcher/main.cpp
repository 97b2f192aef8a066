// The launcher's entry: builds the real platform and runs the event loop.
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/linux/desktop.h"
#include "launcher/linux/gio_application.h"
#include "launcher/linux/linux_environment.h"
#include "launcher/linux/linux_file_system.h"
#include "launcher/linux/main_queue.h"
#include "launcher/linux/module_http_client.h"
#include "launcher/linux/probe_runner.h"
#include "launcher/linux/server_process.h"
#include "launcher/python_discovery.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  using namespace quillmere::linux_backend;

  // First of all: the environment the children get is the launcher's, before GTK takes
  // anything from it (the startup notification id, say).
  LinuxEnvironment environment(std::vector<std::string>(argv, argv + argc));
  LinuxFileSystem files;
  PosixProbeRunner probes(environment.launchEnvironment());
  const std::vector<std::string> arguments = environment.arguments();
  const bool selfTest = selfTestRequested(arguments);
  // A self-test always probes (a normal launch may only hand over to the running one): its
  // first probe runs while the main loop, the application and its menu are made.
  if (selfTest) {
    if (auto candidate = firstProbedCandidate(files, environment.systemPythonCandidates())) {
      probes.startAhead(*candidate, versionProbeArguments());
    }
  }
  GlibProcessFactory processes(environment.launchEnvironment());
  GlibMainQueue queue;
  ModuleHttpClient http(environment.frameworksDirectory());
  GioApplication application(queue, selfTest, GioApplication::startedByTheBus(arguments),
                             Desktop::open(environment.frameworksDirectory()),
                             environment.resourceDirectory());

  auto launcher = std::make_shared<Launcher>(
      LauncherServices{environment, files, probes, processes, queue, http, application});
  application.setDelegate(launcher);
  const int status = application.run();
  launcher.reset();
  application.end(status);
}
