// The audio-system interface answered from a backend's snapshot: the system object's lists and
// default output, each process's PID and running-output flag, each device's name, UID, input
// stream configuration and input streams. Taps and capture devices are handed to the backend,
// the aggregate device description read into a `CaptureDeviceSpec`. A tap description is
// accepted only for the kind every backend makes: a stereo mix-down of one process, muted
// while tapped.
#pragma once

#include <map>
#include <string>

#include "audio_backend.h"
#include "audio_hardware.h"

namespace earshot {

class EmulatedObjects : public AudioHardware {
 public:
  explicit EmulatedObjects(AudioBackend& backend) : backend_(backend) {}

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& size, void* data) override;
  OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t& size, AudioString& value) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const Value& description, AudioObjectID& device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;

 private:
  const DeviceInfo* device(AudioObjectID id) const;
  const ProcessInfo* process(AudioObjectID id) const;

  AudioBackend& backend_;
  std::map<std::string, AudioObjectID> tapsByUuid_;
};

// Process names that come from the snapshot where the backend gave one (a process whose
// PID names nothing that can be asked), and from `system` otherwise.
class SnapshotNames : public ProcessNames {
 public:
  SnapshotNames(const AudioBackend& backend, ProcessNames& system)
      : backend_(backend), system_(system) {}
  void procName(std::uint32_t pid, char* buffer, std::uint32_t size) override;

 private:
  const AudioBackend& backend_;
  ProcessNames& system_;
};

}  // namespace earshot
