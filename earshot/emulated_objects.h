// The audio-system interface answered from a backend's snapshot: the system object's lists and
// default output, each process's PID and running-output flag, each device's name, UID, input
// stream configuration and input streams. Taps and capture devices are handed to the backend,
// the aggregate device description read into a `CaptureDeviceSpec`.
#pragma once

#include <map>
#include <string>

#include "audio_backend.h"
#include "audio_hardware.h"

namespace earshot {

// A fresh random UUID in its canonical upper-case text form.
class UuidSource {
 public:
  virtual ~UuidSource() = default;
  virtual std::string freshUUID() = 0;
};

// The hold on standard input: returns 0 at end of file (or a read failure), or the number of a
// terminating signal that arrived first.
class InputHold {
 public:
  virtual ~InputHold() = default;
  virtual int holdUntilEndOfInput() = 0;
};

class EmulatedObjects : public AudioHardware {
 public:
  static constexpr OSStatus kBadObject = static_cast<OSStatus>(0x216F626A);        // '!obj'
  static constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(0x77686F3F);  // 'who?'

  EmulatedObjects(AudioBackend& backend, UuidSource& uuids, InputHold& hold)
      : backend_(backend), uuids_(uuids), hold_(hold) {}

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& size, void* data) override;
  OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t& size, AudioString& value) override;
  std::string freshUUID() override { return uuids_.freshUUID(); }
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const Value& description, AudioObjectID& device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  int holdUntilEndOfInput() override { return hold_.holdUntilEndOfInput(); }

 private:
  const DeviceInfo* device(AudioObjectID id) const;
  const ProcessInfo* process(AudioObjectID id) const;

  AudioBackend& backend_;
  UuidSource& uuids_;
  InputHold& hold_;
  std::map<std::string, AudioObjectID> tapsByUuid_;
};

}  // namespace earshot
