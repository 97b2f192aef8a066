#include "capture.h"

#include "audio_objects.h"
#include "texts.h"

namespace earshot {
namespace {

constexpr std::size_t kNameUidLength = 8;

// The process object ID: the key's second piece in unsigned decimal (app:ID:PID). The key
// was built by this run's list, so the piece is a valid 32-bit number.
AudioObjectID processObjectID(const std::string& key) {
  const std::size_t first = key.find(':');
  AudioObjectID id = 0;
  if (first == std::string::npos) return id;
  // For "app:57:1234" the digits after the first colon give 5, then 57, and the second colon ends
  // the loop.
  for (std::size_t i = first + 1; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    id = id * 10 + static_cast<AudioObjectID>(key[i] - '0');
  }
  return id;
}

}  // namespace

std::string tapFailure(OSStatus status, const texts::PlatformTexts& platform) {
  if (status == kTapStreamsUnmovable && platform.tapStreamsUnmovable) {
    return platform.tapStreamsUnmovable;
  }
  return platform.tapFailedBefore + std::to_string(status) + platform.tapFailedAfter;
}

RunResult appCapture(const std::string& sourceKey, const std::string& defaultOutputName,
                     AudioHardware& hardware, UuidSource& uuids, InputHold& hold, Output& out,
                     const texts::PlatformTexts& platform) {
  TapDescription tap;
  tap.processes = {processObjectID(sourceKey)};
  tap.stereoMixdown = true;
  tap.name = texts::kTapName;
  tap.isPrivate = false;
  tap.muteBehavior = kTapMutedWhenTapped;
  tap.uuid = uuids.freshUUID();

  AudioObjectID tapID = 0;
  AudioObjectID deviceID = 0;
  if (const OSStatus status = hardware.createProcessTap(tap, tapID); status != 0) {
    printError(tapFailure(status, platform), out);
    return {1, 0};
  }

  const std::string uid = uuids.freshUUID();
  const std::string name = texts::kCaptureNamePrefix + uid.substr(0, kNameUidLength);
  Dictionary description = {
      {"name", Value{name}},
      {"uid", Value{uid}},
      {"private", Value{false}},
      {"tapautostart", Value{true}},
      {"taps", Value{Array{Value{Dictionary{{"uid", Value{tap.uuid}}, {"drift", Value{true}}}}}}},
  };

  // The default output joins as output and clock only when it is output-only.
  const AudioObjectID output =
      number(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  const std::string outputUID = stringValue(hardware, output, kAudioDevicePropertyDeviceUID);
  std::uint32_t inputStreams = 0;
  const OSStatus streams = hardware.getPropertyDataSize(
      output, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput), inputStreams);
  const bool withOutput = streams == 0 && inputStreams == 0 && !outputUID.empty();
  if (withOutput) {
    description.push_back(
        {"subdevices", Value{Array{Value{Dictionary{{"uid", Value{outputUID}}}}}}});
    description.push_back({"master", Value{outputUID}});
  }

  if (const OSStatus status = hardware.createAggregateDevice(Value{description}, deviceID);
      status != 0) {
    printError(texts::kDeviceFailedBefore + std::to_string(status) + texts::kDeviceFailedAfter,
               out);
    hardware.destroyProcessTap(tapID);
    return {1, 0};
  }

  printJSON({{"input", name}, {"output", withOutput ? name : defaultOutputName}}, out);
  const int signal = hold.holdUntilEndOfInput();
  hardware.destroyAggregateDevice(deviceID);
  hardware.destroyProcessTap(tapID);
  return {0, signal};
}

}  // namespace earshot
