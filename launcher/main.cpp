// The launcher's entry: builds the POSIX part of the platform, starts a self-test's first
// probe, then hands over to the GLib part, a module of the bundle that loads while the probe
// runs.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/linux/bundle_module.h"
#include "launcher/launcher.h"
#include "launcher/linux/launcher_module.h"
#include "launcher/linux/linux_environment.h"
#include "launcher/linux/linux_file_system.h"
#include "launcher/linux/probe_runner.h"
#include "launcher/python_discovery.h"
#include "launcher/texts.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  using namespace quillmere::linux_backend;

  // First of all: the environment the children get is the launcher's, before GTK takes
  // anything from it (the startup notification id, say).
  LinuxEnvironment environment(std::vector<std::string>(argv, argv + argc));
  LinuxFileSystem files;
  PosixProbeRunner probes(environment.launchEnvironment());
  const bool selfTest = selfTestRequested(environment.arguments());
  // A self-test always probes (a normal launch may only hand over to the running one): its
  // first probe runs while the GLib part loads and the main loop, the application and its
  // menu are made.
  if (selfTest) {
    if (auto candidate = firstProbedCandidate(files, environment.systemPythonCandidates())) {
      probes.startAhead(*candidate, versionProbeArguments());
    }
  }
  // Bound at once: the whole cost of loading is paid here, while the probe runs.
  LauncherModule* glib =
      common::loadBundleModule<LauncherModule>(environment.frameworksDirectory(), kLauncherModule,
                                               kLauncherEntry, common::ModuleBinding::Now);
  if (!glib) {
    const std::string_view text = texts::kIncompleteBundle;
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  glib->run(environment, files, probes, selfTest);
}
