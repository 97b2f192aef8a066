/*
 * Answers property queries from the backend's snapshot and turns tap and aggregate-device requests
 * into backend calls. Each hardware call checks the backend's read status first, so a missing
 * server shows as an error and not as an empty system. Reading a value sizes it, fills a scratch
 * buffer of that size and copies out what fits. Taps are remembered by UUID because a capture
 * device's description names its tap that way, so the tap has to be created first.
 */
#include "emulated_objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio_objects.h"
#include "common/utf8.h"

namespace earshot {
namespace {

constexpr OSStatus kUnknownProperty = kAudioHardwareUnknownPropertyError;

// Null both when the member is missing and when it holds something other than a string. The
// pointer leads into `v` and must not outlive it.
const std::string* stringMember(const Value& v, const std::string& key) {
  const Value* member = v.find(key);
  return member ? std::get_if<std::string>(&member->data) : nullptr;
}

// The "uid" of the first entry of the array member `key`.
const std::string* firstUid(const Value& v, const std::string& key) {
  const Value* member = v.find(key);
  const Array* entries = member ? std::get_if<Array>(&member->data) : nullptr;
  if (!entries || entries->empty()) return nullptr;
  return stringMember(entries->front(), "uid");
}

}  // namespace

// The pointer leads into the backend's snapshot, so it is good only while that snapshot stays
// unchanged.
const DeviceInfo* EmulatedObjects::device(AudioObjectID id) const {
  for (const DeviceInfo& d : backend_.snapshot().devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const ProcessInfo* EmulatedObjects::process(AudioObjectID id) const {
  for (const ProcessInfo& p : backend_.snapshot().processes) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Also the gate for getPropertyData, which calls this first: an object or selector refused here
// never reaches the code that fills in values. A new property therefore needs a branch in both
// methods.
OSStatus EmulatedObjects::getPropertyDataSize(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              std::uint32_t& size) {
  if (const OSStatus status = backend_.readStatus(); status != 0) return status;
  const AudioSnapshot& state = backend_.snapshot();
  const std::uint32_t selector = address.mSelector;
  // Only the two stream selectors look at the scope. With any scope but input they count as
  // unknown properties, while name and UID are answered for every scope.
  const bool input = address.mScope == kAudioObjectPropertyScopeInput;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      size = static_cast<std::uint32_t>(state.processes.size() * sizeof(AudioObjectID));
    } else if (selector == kAudioHardwarePropertyDevices) {
      size = static_cast<std::uint32_t>(state.devices.size() * sizeof(AudioObjectID));
    } else if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      size = sizeof(AudioObjectID);
    } else {
      return kUnknownProperty;
    }
    return 0;
  }
  if (const DeviceInfo* d = device(object)) {
    const bool hasInput = d->inputChannels > 0;
    if (selector == kAudioDevicePropertyStreamConfiguration && input) {
      // All input channels share one buffer record; a device without input gives the header alone,
      // with a buffer count of 0.
      size = kBufferListHeaderSize + (hasInput ? kBufferRecordSize : 0);
    } else if (selector == kAudioDevicePropertyStreams && input) {
      size = hasInput ? sizeof(AudioObjectID) : 0;
    } else if (selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID) {
      // The size of the string reference, whatever the length of the text.
      size = sizeof(void*);
    } else {
      return kUnknownProperty;
    }
    return 0;
  }
  // Devices were searched before this, so an ID found in both lists would be answered as a device.
  if (process(object)) {
    if (selector != kAudioProcessPropertyIsRunningOutput && selector != kAudioProcessPropertyPID) {
      return kUnknownProperty;
    }
    size = sizeof(std::uint32_t);
    return 0;
  }
  return kBadObject;
}

OSStatus EmulatedObjects::getPropertyData(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          std::uint32_t& size, void* data) {
  std::uint32_t needed = 0;
  if (const OSStatus status = getPropertyDataSize(object, address, needed); status != 0) {
    return status;
  }
  const AudioSnapshot& state = backend_.snapshot();
  const std::uint32_t selector = address.mSelector;
  std::vector<unsigned char> value(needed, 0);
  auto put32 = [&](std::size_t offset, std::uint32_t v) {
    std::memcpy(value.data() + offset, &v, sizeof v);
  };
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      // IDs are packed four bytes apart: the third process (i = 2) fills bytes 8 to 11.
      for (std::size_t i = 0; i < state.processes.size(); ++i) put32(i * 4, state.processes[i].id);
    } else if (selector == kAudioHardwarePropertyDevices) {
      for (std::size_t i = 0; i < state.devices.size(); ++i) put32(i * 4, state.devices[i].id);
    } else {
      // A default output that is not among the snapshot's devices is reported as 0, so a caller
      // never gets an ID it cannot query.
      put32(0, device(state.defaultOutput) ? state.defaultOutput : 0);
    }
  } else if (const DeviceInfo* d = device(object)) {
    const bool hasInput = d->inputChannels > 0;
    if (selector == kAudioDevicePropertyStreamConfiguration) {
      put32(0, hasInput ? 1 : 0);
      // The channel count is the first field of the buffer record, which starts right after the
      // header.
      if (hasInput) put32(kBufferListHeaderSize, d->inputChannels);
    } else if (selector == kAudioDevicePropertyStreams) {
      put32(0, d->id);
    } else {
      return kUnknownProperty;  // strings are read through getPropertyString
    }
  } else {
    // Never null here: the size call has already returned kBadObject for an ID that is neither a
    // device nor a process.
    const ProcessInfo* p = process(object);
    put32(0,
          selector == kAudioProcessPropertyIsRunningOutput ? (p->runningOutput ? 1 : 0) : p->pid);
  }
  // A short buffer gets the leading part and no error. With three devices 12 bytes are needed; a
  // caller passing 8 receives two IDs and `size` stays 8, while one passing 20 gets `size` back as
  // 12.
  const std::uint32_t n = std::min(size, needed);
  std::memcpy(data, value.data(), n);
  size = n;
  return 0;
}

OSStatus EmulatedObjects::getPropertyString(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::uint32_t& size, AudioString& value) {
  if (const OSStatus status = backend_.readStatus(); status != 0) return status;
  const DeviceInfo* d = device(object);
  if (!d) return kBadObject;
  if (address.mSelector == kAudioObjectPropertyName) {
    value = std::make_unique<const std::string>(d->name);
  } else if (address.mSelector == kAudioDevicePropertyDeviceUID) {
    value = std::make_unique<const std::string>(d->uid);
  } else {
    return kUnknownProperty;
  }
  size = sizeof(void*);
  return 0;
}

void SnapshotNames::procName(std::uint32_t pid, char* buffer, std::uint32_t size) {
  for (const ProcessInfo& p : backend_.snapshot().processes) {
    // An entry without a name does not end the search; if no entry with this PID has one, the
    // system lookup below answers.
    if (p.pid != pid || p.name.empty()) continue;
    // Must come before `size - 1`, which for an unsigned 0 would wrap to 4294967295.
    if (size == 0) return;
    // A name longer than the buffer is cut before a character, never inside one.
    const std::string_view shown = utf8::cut(p.name, size - 1);
    std::memcpy(buffer, shown.data(), shown.size());
    buffer[shown.size()] = '\0';
    return;
  }
  system_.procName(pid, buffer, size);
}

OSStatus EmulatedObjects::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
  if (const OSStatus status = backend_.readStatus(); status != 0) return status;
  if (description.processes.size() != 1) return kBadObject;
  if (!description.stereoMixdown || description.muteBehavior != kTapMutedWhenTapped) {
    return kAudioHardwareUnsupportedOperationError;
  }
  const OSStatus status =
      backend_.createTap({description.processes.front(), description.name, description.uuid}, tap);
  // Recorded only on success, so a failed creation leaves no UUID that createAggregateDevice could
  // resolve.
  if (status == 0) tapsByUuid_[description.uuid] = tap;
  return status;
}

OSStatus EmulatedObjects::destroyProcessTap(AudioObjectID tap) {
  if (const OSStatus status = backend_.readStatus(); status != 0) return status;
  // The caller gives only the ID, so entries are matched by value. They go before the backend is
  // asked, so the UUID no longer resolves even if the backend's removal fails.
  std::erase_if(tapsByUuid_, [tap](const auto& entry) { return entry.second == tap; });
  return backend_.destroyTap(tap);
}

OSStatus EmulatedObjects::createAggregateDevice(const Value& description, AudioObjectID& device) {
  if (const OSStatus status = backend_.readStatus(); status != 0) return status;
  const std::string* name = stringMember(description, "name");
  const std::string* uid = stringMember(description, "uid");
  const std::string* tapUid = firstUid(description, "taps");
  const std::string* output = firstUid(description, "subdevices");
  // The output subdevice is the one optional part; name, UID and first tap are required. Entries
  // after the first in either array are ignored.
  if (!name || !uid || !tapUid) return kBadObject;
  // Translates the tap's UUID into the object ID the backend knows. A UUID not created through
  // this object, or already destroyed, is refused without a backend call.
  const auto tap = tapsByUuid_.find(*tapUid);
  if (tap == tapsByUuid_.end()) return kBadObject;
  return backend_.createCaptureDevice({*name, *uid, tap->second, output ? *output : ""}, device);
}

OSStatus EmulatedObjects::destroyAggregateDevice(AudioObjectID device) {
  if (const OSStatus status = backend_.readStatus(); status != 0) return status;
  return backend_.destroyCaptureDevice(device);
}

}  // namespace earshot
