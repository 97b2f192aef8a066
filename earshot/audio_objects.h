// Four-character codes and the property reads that never fail loudly: a failed read gives
// 0, the empty string or the empty list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_hardware.h"

namespace earshot {

// A four-character code, the first character in the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourCharCode("inpt");

inline constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");
inline constexpr std::uint32_t kAudioProcessPropertyPID = fourCharCode("ppid");
inline constexpr std::uint32_t kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
inline constexpr std::uint32_t kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr std::uint32_t kAudioDevicePropertyStreams = fourCharCode("stm#");

// Statuses of calls on objects: no such object, no such property on it, a kind of object
// that cannot be made.
inline constexpr OSStatus kAudioHardwareBadObjectError =
    static_cast<OSStatus>(fourCharCode("!obj"));
// What the objects and every backend answer for an object that is not theirs.
inline constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
inline constexpr OSStatus kAudioHardwareUnknownPropertyError =
    static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError =
    static_cast<OSStatus>(fourCharCode("unop"));
// earshot's own: a tap refused because the sound server lets none of the process's streams be
// moved into it (each was made to stay where it plays).
inline constexpr OSStatus kTapStreamsUnmovable = static_cast<OSStatus>(fourCharCode("!mov"));

// Layout of an AudioBufferList as the stream configuration read returns it: a 32-bit buffer
// count, then (pointer-aligned) records of 16 bytes whose first 32 bits are the channel count.
inline constexpr std::uint32_t kBufferListHeaderSize = 8;
inline constexpr std::uint32_t kBufferRecordSize = 16;

AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope);
std::uint32_t number(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector);
std::string stringValue(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector);
std::vector<AudioObjectID> objects(AudioHardware& hardware, std::uint32_t selector);

}  // namespace earshot
