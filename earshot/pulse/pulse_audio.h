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

#include "earshot/audio_hardware.h"
#include "earshot/linux/posix_platform.h"

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace earshot::pulse {

class PulseAudioHardware : public AudioHardware {
 public:
  // Connects to the user's server (PULSE_SERVER honoured, no autospawn) within 2 seconds and
  // reads its state. Without a server every read fails.
  explicit PulseAudioHardware(linux_backend::TerminationSignals& signals);
  ~PulseAudioHardware() override;
  PulseAudioHardware(const PulseAudioHardware&) = delete;
  PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& size, void* data) override;
  OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t& size, AudioString& value) override;
  std::string freshUUID() override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const Value& description, AudioObjectID& device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  int holdUntilEndOfInput() override;

  // The status of calls made without a server.
  static constexpr OSStatus kNoServer = -1;

  struct Stream {
    std::uint32_t index;
    std::uint32_t sink;
    bool corked;
    bool hasPid;
    std::uint32_t pid;
  };
  struct Device {
    AudioObjectID id;
    bool isSink;
    std::uint32_t index;
    std::string name;
    std::string description;
    std::uint32_t channels;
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
  std::vector<std::uint32_t> snapshot();
  bool wait(pa_operation* operation);
  bool waitAll(const std::vector<pa_operation*>& operations);
  OSStatus lastError() const;
  std::uint32_t loadModule(const std::string& name, const std::string& arguments);
  bool unloadModule(std::uint32_t module);
  bool moveStream(std::uint32_t stream, std::uint32_t sink);
  std::vector<Stream> currentStreams();
  void streamAppeared(std::uint32_t index);
  const Device* device(AudioObjectID id) const;
  std::vector<const Stream*> streamsOf(AudioObjectID process) const;

  linux_backend::TerminationSignals& signals_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool connected_ = false;

  std::vector<AudioObjectID> processes_;
  std::vector<Stream> streams_;
  std::vector<Device> devices_;
  std::string defaultSink_;

  std::map<AudioObjectID, Tap> taps_;
  std::map<std::string, AudioObjectID> tapsByUuid_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::vector<std::uint32_t> appeared_;  // streams that appeared since last looked at
  AudioObjectID nextObject_ = 0x70000000;
};

// The process object ID of a stream: by its process when it names one, else by itself.
AudioObjectID processObjectFor(const PulseAudioHardware::Stream& stream);

}  // namespace earshot::pulse
