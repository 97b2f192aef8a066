#include "entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/linux/bundle_module.h"
#include "earshot/emulated_objects.h"
#include "earshot/linux/backends.h"
#include "earshot/linux/posix_platform.h"
#include "earshot/policy.h"
#include "earshot/texts.h"
#include "earshot/tool.h"

namespace earshot::linux_backend {
int runEarshot(int argc, char** argv, const BackendDecorator& decorate,
               const std::string& moduleDirectory) {
  // Standard input, output and error are open before any other descriptor is: one that was
  // closed at start is /dev/null (standard input at end of file), so no descriptor the tool
  // opens is taken for it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  // The tool writes nothing on standard error, and neither may the sound server's client
  // library.
  if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
  TerminationSignals signals;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);

  ProcNames system;
  SystemHostFacts host;
  StdioOutput out;
  RandomUuids uuids;
  RunResult result;
  {
    std::unique_ptr<AudioBackend> backend =
        openAudioBackend({.capture = arguments.size() > 1,
                          .interruptFd = signals.fd(),
                          .policy = policy::kBackend,
                          .host = &host},
                         moduleDirectory.empty() ? common::bundleContentsDirectory() + "/Frameworks"
                                                 : moduleDirectory);
    if (decorate) backend = decorate(std::move(backend));
    // A terminating signal outside the hold ends the run at once: before anything is made,
    // without a reply.
    if (signals.pending()) TerminationSignals::dieOf(signals.take());
    BackendHold hold(*backend, signals);
    EmulatedObjects hardware(*backend);
    SnapshotNames names(*backend, system);
    result = runTool(arguments, hardware, names, uuids, hold, out, texts::kLinux);
  }
  if (result.signal == 0 && signals.pending()) result.signal = signals.take();
  if (result.signal != 0) TerminationSignals::dieOf(result.signal);
  return result.status;
}

}  // namespace earshot::linux_backend
