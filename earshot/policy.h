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
    // A server that refuses a connection for the moment (many runs starting at once) is tried
    // again this often, within the answer bound.
    .refusedRetry = std::chrono::milliseconds(10),
    // The session priority of every device earshot makes. Measured on PipeWire with its
    // session manager: -1 and above let the capture device become the default input, -2 and
    // below never did. -10 keeps a margin below that edge; PulseAudio ignores the property.
    .devicePriority = -10,
    // While streams move into a new tap it is read at no less than this latency, so that it
    // drops what their old sinks had rendered ahead (the latency a recorder of the capture
    // device runs at). Measured on PulseAudio 16: the capture then hears an app that has just
    // started as soon as the output's monitor does, where it heard it a second later without.
    .tapReaderFloor = std::chrono::milliseconds(20),
};

}  // namespace earshot::policy
