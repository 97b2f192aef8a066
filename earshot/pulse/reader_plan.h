// Which streams read a capture device that is about to go. The server moves the readers of a
// source it removes to the default source (the microphone, or an output's monitor, which
// carries every app); a capture device's readers are ended first instead, as a reader of a
// device that has gone ends on macOS. Plain data; decided without a server.
#pragma once

#include <cstdint>
#include <vector>

#include "pulse_audio.h"

namespace earshot::pulse {

// A record stream (source output) and the source it reads.
struct SourceOutput {
  std::uint32_t index = 0;
  std::uint32_t source = 0;
};

// The record streams to end before the modules `modules` are unloaded: those that read a
// capture device (a source that reads a tap) which one of them owns, in the order listed.
std::vector<std::uint32_t> readersToEnd(const std::vector<SourceOutput>& outputs,
                                        const std::vector<Source>& sources,
                                        const std::vector<std::uint32_t>& modules);

}  // namespace earshot::pulse
