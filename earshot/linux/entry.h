// earshot's run on Linux: the real platform and the first backend that connects, one run, and
// how the process ends (its exit status, or the signal that ended the run once what it made is
// removed).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "earshot/audio_backend.h"

namespace earshot::linux_backend {

// What the run uses in place of the backend it opened; none: that backend itself.
using BackendDecorator =
    std::function<std::unique_ptr<AudioBackend>(std::unique_ptr<AudioBackend> opened)>;

// The exit status of the run over `argv`; a run ended by a terminating signal dies of it. The
// backends' modules are in `moduleDirectory`; empty: the bundle's Contents/Frameworks.
int runEarshot(int argc, char** argv, const BackendDecorator& decorate = {},
               const std::string& moduleDirectory = {});

}  // namespace earshot::linux_backend
