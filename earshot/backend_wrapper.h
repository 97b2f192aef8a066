// A backend that passes every call on to another one, which it owns. A subclass overrides the
// calls it changes: a test's wrapper over a real backend fails a chosen call, say, on a real
// server.
#pragma once

#include <memory>
#include <utility>

#include "audio_backend.h"

namespace earshot {

class BackendWrapper : public AudioBackend {
 public:
  explicit BackendWrapper(std::unique_ptr<AudioBackend> target) : target_(std::move(target)) {}

  AudioBackend& target() const { return *target_; }

  OSStatus readStatus() const override { return target_->readStatus(); }
  const AudioSnapshot& snapshot() const override { return target_->snapshot(); }
  OSStatus createTap(const TapSpec& spec, AudioObjectID& tap) override {
    return target_->createTap(spec, tap);
  }
  OSStatus destroyTap(AudioObjectID tap) override { return target_->destroyTap(tap); }
  OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) override {
    return target_->createCaptureDevice(spec, device);
  }
  OSStatus destroyCaptureDevice(AudioObjectID device) override {
    return target_->destroyCaptureDevice(device);
  }
  int pollDescriptor() const override { return target_->pollDescriptor(); }
  bool serve() override { return target_->serve(); }

 private:
  std::unique_ptr<AudioBackend> target_;
};

}  // namespace earshot
