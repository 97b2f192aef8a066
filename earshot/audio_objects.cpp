/*
 * Reads properties through the hardware interface so that callers get a plain value and no status.
 * Single numbers and strings take one call, while the system object's ID lists take two: one for
 * the size, one for the data.
 */
#include "audio_objects.h"

#include <cstring>

namespace earshot {

const Value* Value::find(const std::string& key) const {
  // A value that holds a string, boolean or array gives none, just as a missing key does; with
  // duplicate keys the first inserted wins.
  const auto* members = std::get_if<Dictionary>(&data);
  if (!members) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

std::uint32_t number(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector) {
  const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
  // The status is dropped below, so this zero is the result when a read fails without writing.
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  hardware.getPropertyData(object, where, size, &value);
  return value;
}

std::string stringValue(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector) {
  const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
  AudioString value;
  std::uint32_t size = 8;  // one string reference
  hardware.getPropertyString(object, where, size, value);
  return value ? *value : std::string();
}

std::vector<AudioObjectID> objects(AudioHardware& hardware, std::uint32_t selector) {
  const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
  std::uint32_t size = 0;
  if (hardware.getPropertyDataSize(kAudioObjectSystemObject, where, size) != 0 || size == 0) {
    return {};
  }
  // The list can change between the two calls: if 12 bytes were announced and the read reports 8,
  // two IDs are returned, not three.
  std::vector<unsigned char> data(size, 0);
  std::uint32_t read = size;
  if (hardware.getPropertyData(kAudioObjectSystemObject, where, read, data.data()) != 0) return {};
  // The size the read reports counts, never more than the room it was given.
  const std::size_t count = std::min<std::size_t>(read, data.size()) / sizeof(AudioObjectID);
  std::vector<AudioObjectID> ids(count);
  if (count) std::memcpy(ids.data(), data.data(), count * sizeof(AudioObjectID));
  return ids;
}

}  // namespace earshot
