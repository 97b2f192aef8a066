// earshot's entry: the real platform, one run, and the exit status (or the signal that
// ended a capture, once the capture is removed).
#include <string>
#include <vector>

#include "earshot/linux/null_audio.h"
#include "earshot/linux/posix_platform.h"
#include "earshot/tool.h"

int main(int argc, char** argv) {
  using namespace earshot;
  using namespace earshot::linux_backend;

  TerminationSignals signals;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);

  ProcNames names;
  StdioOutput out;
  NullAudioHardware hardware(signals);
  const RunResult result = runTool(arguments, hardware, names, out);
  if (result.signal != 0) TerminationSignals::dieOf(result.signal);
  return result.status;
}
