// The table of sound-system backends: each opener tries to connect and returns its backend, or
// nothing when its server does not answer; the first that answers wins, and the null backend
// serves when none does.
#pragma once

#include <memory>

#include "earshot/audio_backend.h"
#include "earshot/linux/posix_platform.h"

namespace earshot::linux_backend {

std::unique_ptr<AudioBackend> openAudioBackend(const BackendContext& context);

}  // namespace earshot::linux_backend
