// earshot's real entry and hold over the in-memory audio system, for tests of the hold
// with real pipes and signals. Offers one app (app:87:512) and appends each creation and
// removal to the file named by EARSHOT_FAKE_LOG.
#include <cstdio>
#include <cstdlib>

#include "earshot/linux/posix_platform.h"
#include "fake_audio.h"

namespace {

class LoggingAudio : public earshot::testing::FakeAudio {
 public:
  LoggingAudio(earshot::linux_backend::TerminationSignals& signals, const char* path)
      : signals_(signals), path_(path) {}
  earshot::OSStatus destroyProcessTap(earshot::AudioObjectID tap) override {
    note("destroyTap");
    return FakeAudio::destroyProcessTap(tap);
  }
  earshot::OSStatus destroyAggregateDevice(earshot::AudioObjectID device) override {
    note("destroyAggregate");
    return FakeAudio::destroyAggregateDevice(device);
  }
  int holdUntilEndOfInput() override {
    note("hold");
    return earshot::linux_backend::holdStandardInput(signals_, nullptr);
  }

 private:
  void note(const char* what) {
    if (!path_) return;
    if (std::FILE* f = std::fopen(path_, "a")) {
      std::fprintf(f, "%s\n", what);
      std::fclose(f);
    }
  }
  earshot::linux_backend::TerminationSignals& signals_;
  const char* path_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace earshot;
  linux_backend::TerminationSignals signals;
  LoggingAudio audio(signals, std::getenv("EARSHOT_FAKE_LOG"));
  audio.addProcess(87, 1, 512);
  audio.setDefaultOutput(50, "Speakers", "X", 0);
  testing::FakeNames names;
  names.names = {{512, "Music"}};
  linux_backend::StdioOutput out;
  const RunResult result =
      runTool(std::vector<std::string>(argv, argv + argc), audio, names, audio, audio, out);
  if (result.signal != 0) linux_backend::TerminationSignals::dieOf(result.signal);
  return result.status;
}
