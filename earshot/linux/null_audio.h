// A sound system that is not there: every read and every creation fails. The last entry of
// the backend table, used when no sound server answers.
#pragma once

#include "earshot/audio_backend.h"

namespace earshot::linux_backend {

class NullBackend : public AudioBackend {
 public:
  // The status of every call: the server is missing.
  static constexpr OSStatus kNoServer = -1;

  OSStatus readStatus() const override { return kNoServer; }
  const AudioSnapshot& snapshot() const override { return empty_; }
  OSStatus createTap(const TapSpec&, AudioObjectID&) override { return kNoServer; }
  OSStatus destroyTap(AudioObjectID) override { return kNoServer; }
  OSStatus createCaptureDevice(const CaptureDeviceSpec&, AudioObjectID&) override {
    return kNoServer;
  }
  OSStatus destroyCaptureDevice(AudioObjectID) override { return kNoServer; }
  int pollDescriptor() const override { return -1; }
  bool serve() override { return false; }

 private:
  AudioSnapshot empty_;
};

}  // namespace earshot::linux_backend
