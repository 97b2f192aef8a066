// The object-ID scheme of the emulated audio objects, the one for every backend: the kind in
// the high four bits, the server's own number below them; the taps and capture devices a run
// makes are numbered from `kFirstOwnObject` up.
#pragma once

#include <cstdint>

#include "audio_hardware.h"

namespace earshot {

inline constexpr AudioObjectID kServerNumberMask = 0x0FFFFFFF;
inline constexpr AudioObjectID kDeviceBase = 0x20000000;
// Inputs of a server that numbers them apart from its outputs (PulseAudio's sources).
inline constexpr AudioObjectID kInputDeviceBase = 0x30000000;
inline constexpr AudioObjectID kProcessByPid = 0x40000000;
inline constexpr AudioObjectID kProcessByStream = 0x50000000;
inline constexpr AudioObjectID kFirstOwnObject = 0x70000000;

inline constexpr AudioObjectID deviceObjectID(std::uint32_t number) {
  return kDeviceBase | (number & kServerNumberMask);
}
inline constexpr AudioObjectID inputDeviceObjectID(std::uint32_t number) {
  return kInputDeviceBase | (number & kServerNumberMask);
}

// The IDs of the objects one run makes, each new.
class OwnObjectIDs {
 public:
  AudioObjectID fresh() { return next_++; }

 private:
  AudioObjectID next_ = kFirstOwnObject;
};

}  // namespace earshot
