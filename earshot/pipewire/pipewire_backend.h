// The audio system over a PipeWire daemon, natively: process objects are the processes that
// own output stream nodes, devices are the sinks and sources; a process tap is a capture node
// fed by links from the process's streams (see tap.h), a capture device a virtual source fed
// from the tap (see capture_device.h). Every object belongs to earshot's connection.
#pragma once

#include <map>
#include <memory>

#include "earshot/audio_backend.h"
#include "earshot/pipewire/capture_device.h"
#include "earshot/pipewire/connection.h"
#include "earshot/pipewire/tap.h"

namespace earshot::pipewire {

class PipeWireBackend : public AudioBackend {
 public:
  explicit PipeWireBackend(const BackendContext& context);
  ~PipeWireBackend() override;

  bool connected() const { return connection_.connected(); }

  OSStatus readStatus() const override;
  const AudioSnapshot& snapshot() const override { return state_; }
  OSStatus createTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyTap(AudioObjectID tap) override;
  OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) override;
  OSStatus destroyCaptureDevice(AudioObjectID device) override;
  int serveUntilReadable(const std::vector<int>& fds) override;

 private:
  void update();

  Connection connection_;
  ClaimCheck check_;
  AudioSnapshot state_;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps_;
  std::map<AudioObjectID, std::unique_ptr<CaptureDevice>> devices_;
  AudioObjectID nextObject_ = 0x70000000;
};

// The backend when a PipeWire daemon answers.
std::unique_ptr<AudioBackend> open(const BackendContext& context);

}  // namespace earshot::pipewire
