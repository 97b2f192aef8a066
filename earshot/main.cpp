// earshot's entry: the real platform, one run, and the exit status (or the signal that
// ended a capture, once the capture is removed).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "earshot/emulated_objects.h"
#include "earshot/linux/backends.h"
#include "earshot/linux/posix_platform.h"
#include "earshot/tool.h"

int main(int argc, char** argv) {
  using namespace earshot;
  using namespace earshot::linux_backend;

  // The tool writes nothing on standard error, and neither may the sound server's client
  // library.
  if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
  TerminationSignals signals;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);

  ProcNames names;
  StdioOutput out;
  RandomUuids uuids;
  RunResult result;
  {
    const auto backend = openAudioBackend({.capture = arguments.size() > 1});
    BackendHold hold(*backend, signals);
    EmulatedObjects hardware(*backend, uuids, hold);
    result = runTool(arguments, hardware, names, out);
  }
  if (result.signal != 0) TerminationSignals::dieOf(result.signal);
  return result.status;
}
