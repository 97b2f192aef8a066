// An audio system that is not there: every read and every creation fails. earshot uses it
// when no sound server can be reached.
#pragma once

#include "earshot/audio_hardware.h"
#include "posix_platform.h"

namespace earshot::linux_backend {

class NullAudioHardware : public AudioHardware {
 public:
  explicit NullAudioHardware(TerminationSignals& signals) : signals_(signals) {}
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&,
                               std::uint32_t&) override {
    return kNoServer;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&,
                           void*) override {
    return kNoServer;
  }
  OSStatus getPropertyString(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&,
                             AudioString&) override {
    return kNoServer;
  }
  std::string freshUUID() override;
  OSStatus createProcessTap(const TapDescription&, AudioObjectID&) override { return kNoServer; }
  OSStatus destroyProcessTap(AudioObjectID) override { return kNoServer; }
  OSStatus createAggregateDevice(const Value&, AudioObjectID&) override { return kNoServer; }
  OSStatus destroyAggregateDevice(AudioObjectID) override { return kNoServer; }
  int holdUntilEndOfInput() override { return holdStandardInput(signals_); }

  // The status of every call: the server is missing.
  static constexpr OSStatus kNoServer = -1;

 private:
  TerminationSignals& signals_;
};

}  // namespace earshot::linux_backend
