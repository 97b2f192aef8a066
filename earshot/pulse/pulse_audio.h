// The audio system over a PulseAudio server (also PipeWire through pipewire-pulse).
//
// Process objects are the processes that own playback streams, devices are the sinks and
// the sources that are not monitors. A process tap is a stereo null sink that the process's
// streams are moved to; a capture device is a virtual source fed from the tap's monitor,
// with a virtual sink of the same name into the default output when it has one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "earshot/audio_backend.h"

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace earshot::pulse {

class PulseBackend : public AudioBackend {
 public:
  // Connects to the user's server (PULSE_SERVER honoured, no autospawn) within 2 seconds and
  // reads its state.
  PulseBackend();
  ~PulseBackend() override;
  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;

  bool connected() const { return connected_; }

  OSStatus readStatus() const override { return connected_ ? 0 : kNoServer; }
  const AudioSnapshot& snapshot() const override { return state_; }
  OSStatus createTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyTap(AudioObjectID tap) override;
  OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) override;
  OSStatus destroyCaptureDevice(AudioObjectID device) override;
  int serveUntilReadable(const std::vector<int>& fds) override;

  // The status of calls made without a server.
  static constexpr OSStatus kNoServer = -1;

  struct Stream {
    std::uint32_t index;
    std::uint32_t sink;
    bool corked;
    bool hasPid;
    std::uint32_t pid;
  };
  struct Tap {
    std::uint32_t module;
    std::uint32_t sink;
    std::string sinkName;
    AudioObjectID process;
    std::map<std::uint32_t, std::uint32_t> moved;  // stream index -> its own sink
  };
  struct Aggregate {
    std::vector<std::uint32_t> modules;  // unloaded in reverse order
  };

 private:
  bool connect();
  std::vector<std::uint32_t> readState();
  bool wait(pa_operation* operation);
  bool waitAll(const std::vector<pa_operation*>& operations);
  OSStatus lastError() const;
  std::uint32_t loadModule(const std::string& name, const std::string& arguments);
  bool unloadModule(std::uint32_t module);
  bool moveStream(std::uint32_t stream, std::uint32_t sink);
  std::vector<Stream> currentStreams();
  void streamAppeared(std::uint32_t index);
  std::vector<const Stream*> streamsOf(AudioObjectID process) const;

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool connected_ = false;

  AudioSnapshot state_;
  std::vector<Stream> streams_;

  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::vector<std::uint32_t> appeared_;  // streams that appeared since last looked at
  AudioObjectID nextObject_ = 0x70000000;
};

// The backend when a PulseAudio server (or a server speaking its protocol) answers.
std::unique_ptr<AudioBackend> open(const BackendContext& context);

// The process object ID of a stream: by its process when it names one, else by itself.
AudioObjectID processObjectFor(const PulseBackend::Stream& stream);

}  // namespace earshot::pulse
