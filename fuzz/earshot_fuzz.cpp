// A whole earshot run over arbitrary arguments and arbitrary audio-system contents: always
// exactly one line of JSON on standard output, with the exit status its content calls for.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "earshot/tool.h"
#include "tests/earshot/fake_audio.h"

using namespace earshot;
using earshot::testing::FakeAudio;
using earshot::testing::FakeNames;
using earshot::testing::FakeOutput;

// The input bytes first furnish a fake audio system, then a listing run supplies usable keys, and
// a second run with chosen arguments is checked. A broken expectation aborts, which the fuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FakeAudio audio;
  FakeNames names;
  const int processes = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < processes; ++i) {
    const AudioObjectID id = in.ConsumeIntegral<AudioObjectID>();
    const std::uint32_t pid = in.ConsumeIntegral<std::uint32_t>();
    audio.addProcess(id, in.ConsumeIntegralInRange<std::uint32_t>(0, 2), pid);
    // Names may reach 300 bytes, past the 256-byte buffer that inputs() offers, and some processes
    // get no name.
    if (in.ConsumeBool()) names.names[pid] = in.ConsumeRandomLengthString(300);
  }
  const int devices = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < devices; ++i) {
    const AudioObjectID id = in.ConsumeIntegral<AudioObjectID>();
    std::vector<std::uint32_t> channels(in.ConsumeIntegralInRange(0, 4));
    for (auto& c : channels) c = in.ConsumeIntegral<std::uint32_t>();
    std::optional<std::string> name;
    if (in.ConsumeBool()) name = in.ConsumeRandomLengthString(64);
    std::optional<std::uint32_t> claimed;
    // `claimed` may be as high as 10 while `channels` has at most four entries, so the two can
    // disagree in either direction.
    if (in.ConsumeBool()) claimed = in.ConsumeIntegralInRange<std::uint32_t>(0, 10);
    audio.addDevice(id, channels, name, claimed);
    auto& config =
        audio.property(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    // The size query, the read and the reported size are upset independently, so inputs() meets a
    // failure at either call as well as a size that does not fit the data.
    if (in.ConsumeBool()) config.sizeStatus = in.ConsumeIntegral<OSStatus>();
    if (in.ConsumeBool()) config.readStatus = in.ConsumeIntegral<OSStatus>();
    if (in.ConsumeBool()) config.reportedSize = in.ConsumeIntegral<std::uint32_t>();
  }
  if (in.ConsumeBool()) {
    audio.setDefaultOutput(in.ConsumeIntegral<AudioObjectID>(), in.ConsumeRandomLengthString(32),
                           in.ConsumeRandomLengthString(40), in.ConsumeIntegralInRange(0, 16));
  }
  // The status drawn may itself be 0, so a true flag does not guarantee a failure; the check at
  // the end therefore looks at tapStatus.
  audio.tapStatus = in.ConsumeBool() ? in.ConsumeIntegral<OSStatus>() : 0;
  audio.aggregateStatus = in.ConsumeBool() ? in.ConsumeIntegral<OSStatus>() : 0;

  std::vector<std::string> args;
  const int count = in.ConsumeIntegralInRange(0, 3);
  FakeOutput listing;
  // The comma expression performs the run first and then yields the text it wrote. A lone program
  // name makes runTool print the list.
  const std::string listed = (runTool({"earshot"}, audio, names, audio, audio, listing), listing.text);
  for (int i = 0; i < count; ++i) {
    // Often a key from the list itself, so the device and app paths are reached.
    const nlohmann::json list = nlohmann::json::parse(listed, nullptr, false);
    // Only index 1 is given a listed key, because that is the argument runTool reads as the
    // source. A listing that failed to parse is not an array and falls through to a random string.
    if (i == 1 && list.is_array() && !list.empty() && in.ConsumeBool()) {
      args.push_back(list[in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)]["key"]);
    } else {
      args.push_back(in.ConsumeRandomLengthString(40));
    }
  }

  // Empties the log so that it holds only the calls of the run under test.
  audio.log.clear();
  FakeOutput out;
  const RunResult result = runTool(args, audio, names, audio, audio, out);
  if (out.text.empty() || out.text.back() != '\n') std::abort();
  // The first newline must also be the last byte: "[]" and a newline make three bytes with the
  // newline at index 2.
  if (out.text.find('\n') != out.text.size() - 1) std::abort();
  if (out.flushes != 1) std::abort();
  const nlohmann::json line = nlohmann::json::parse(out.text, nullptr, false);
  if (line.is_discarded()) std::abort();
  // Neither an empty vector nor a lone program name holds a key, so both must give the list.
  if (args.size() <= 1) {
    if (!line.is_array() || result.status != 0) std::abort();
    for (const auto& e : line) {
      if (!e.is_object() || e.size() != 2 || !e["key"].is_string() || !e["label"].is_string()) {
        std::abort();
      }
    }
  } else if (line.contains("error")) {
    if (line.size() != 1 || !line["error"].is_string() || result.status != 1) std::abort();
  } else {
    if (line.size() != 2 || !line["input"].is_string() || !line["output"].is_string()) std::abort();
    if (result.status != 0) std::abort();
  }
  // What is created is removed, the device before the tap.
  const auto taps = audio.calls("createTap").size();
  const auto destroyedTaps = audio.calls("destroyTap").size();
  // When tapStatus makes creation fail there is no tap to destroy, so the counts are compared only
  // when it is 0.
  if (audio.tapStatus == 0 && taps != destroyedTaps) std::abort();
  return 0;
}
