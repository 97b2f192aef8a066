// The source list: apps running audio output now, then devices with two or more inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_hardware.h"

namespace earshot {

struct SourceEntry {
  std::string key;
  std::string label;
  bool operator==(const SourceEntry&) const = default;
};

// Builds the source list from the audio system's current state.
std::vector<SourceEntry> inputs(AudioHardware& hardware, ProcessNames& names);

// The input channel count of a stream configuration: the sum of the channels of the buffer
// records that lie inside the `size` bytes of `data`.
std::uint32_t inputChannels(const unsigned char* data, std::size_t size);

}  // namespace earshot
