// The audio-system interface earshot is built on: the property calls, the process tap and
// aggregate device operations; beside it the process names, UUIDs and the hold on standard
// input, which are the operating system's, not the audio system's. No OS types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace earshot {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector;
  std::uint32_t mScope;
  std::uint32_t mElement;
};

// A string a property read hands out. The reader owns it; releasing it is the handle's
// destruction, so it happens exactly once.
using AudioString = std::unique_ptr<const std::string>;

// A platform description value: strings, booleans, arrays and dictionaries (with their
// members in insertion order).
struct Value;
struct Member;
using Array = std::vector<Value>;
using Dictionary = std::vector<Member>;
struct Value {
  std::variant<std::string, bool, Array, Dictionary> data;
  // The member `key` of a dictionary, or none.
  const Value* find(const std::string& key) const;
};
struct Member {
  std::string key;
  Value value;
};

// A tap's mute behaviour: the process's sound on its normal output stays, goes for the tap's
// life, or goes while the tap is read.
inline constexpr int kTapUnmuted = 0;
inline constexpr int kTapMuted = 1;
inline constexpr int kTapMutedWhenTapped = 2;

// What a process tap captures and how.
struct TapDescription {
  std::vector<AudioObjectID> processes;
  bool stereoMixdown = false;
  std::string name;
  bool isPrivate = true;
  int muteBehavior = kTapUnmuted;
  std::string uuid;  // made with the description; names the tap in an aggregate device
};

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // The byte size of the property's current value. No qualifier.
  virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       std::uint32_t& size) = 0;
  // Reads the value into `data`, which has room for `size` bytes; on success `size` is
  // set to the number of bytes written.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t& size, void* data) = 0;
  // The same read for a string property: the value is one string the reader owns.
  virtual OSStatus getPropertyString(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address, std::uint32_t& size,
                                     AudioString& value) = 0;

  // Status 0: the tap exists and `tap` is set. Otherwise no tap exists.
  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  // Status 0: the device exists, visible to other processes, and `device` is set.
  virtual OSStatus createAggregateDevice(const Value& description, AudioObjectID& device) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
};

// The name of a process, as `proc_name` gives it.
class ProcessNames {
 public:
  virtual ~ProcessNames() = default;
  // Writes the name of `pid` into `buffer` (room for `size` bytes) as zero-terminated
  // text; leaves the buffer as it is when the name is unknown.
  virtual void procName(std::uint32_t pid, char* buffer, std::uint32_t size) = 0;
};

}  // namespace earshot

namespace earshot {

// A fresh random UUID in its canonical upper-case text form.
class UuidSource {
 public:
  virtual ~UuidSource() = default;
  virtual std::string freshUUID() = 0;
};

// The hold on standard input: reads it, discarding it, until end of file (or a read failure).
// Returns 0 then, or the number of a terminating signal that arrived first.
class InputHold {
 public:
  virtual ~InputHold() = default;
  virtual int holdUntilEndOfInput() = 0;
};

}  // namespace earshot
