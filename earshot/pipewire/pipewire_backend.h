// The audio system over a PipeWire daemon, natively: process objects are the processes that
// own output stream nodes, devices are the sinks and sources; a process tap is a capture node
// fed by links from the process's streams (see tap.h), a capture device a virtual source fed
// from the tap (see capture_device.h). Every object belongs to earshot's connection.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "earshot/audio_backend.h"
#include "earshot/object_ids.h"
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
  OSStatus createTap(const TapSpec& spec, AudioObjectID& tap) override;
  OSStatus destroyTap(AudioObjectID tap) override;
  OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) override;
  OSStatus destroyCaptureDevice(AudioObjectID device) override;
  int pollDescriptor() const override { return connection_.pollDescriptor(); }
  bool serve() override;

 private:
  void update();
  // Serves the connection until `placed` holds: the session manager has linked the streams
  // given back to their outputs.
  void awaitPlacement(const std::function<bool()>& placed);

  BackendPolicy policy_;
  Connection connection_;
  ClaimCheck check_;
  AudioSnapshot state_;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps_;
  std::map<AudioObjectID, std::unique_ptr<CaptureDevice>> devices_;
  OwnObjectIDs ids_;
};

// The backend when a PipeWire daemon answers.
std::unique_ptr<AudioBackend> open(const BackendContext& context);

}  // namespace earshot::pipewire
