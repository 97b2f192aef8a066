// earshot's bounds and the standing of its devices: decisions of the tool, handed to the
// backends through `BackendContext`, so that no backend writes a bound of its own.
#pragma once

#include <chrono>

#include "audio_backend.h"

namespace earshot::policy {

inline constexpr BackendPolicy kBackend{
    // Connecting, each round of requests, and each object made must be answered this soon;
    // a server that does not answer counts as gone.
    .answerBound = std::chrono::milliseconds(2000),
    // Once a terminating signal came, removing what the run made may take this long.
    .cleanUpBound = std::chrono::milliseconds(1000),
    // The session priority of every device earshot makes. Measured on PipeWire with its
    // session manager: -1 and above let the capture device become the default input, -2 and
    // below never did. -10 keeps a margin below that edge; PulseAudio ignores the property.
    .devicePriority = -10,
};

}  // namespace earshot::policy
