// The table of sound-system backends: each is tried in turn and gives its backend, or nothing
// when its server does not answer; the first that answers wins, and the null backend serves
// when none does. A backend's module (backend_module.h) is loaded only when it is tried, and a
// backend with a cheap look of its own (a socket that must be there) is tried only when that
// look finds its server may answer.
#pragma once

#include <memory>
#include <string>

#include "earshot/audio_backend.h"
#include "earshot/linux/posix_platform.h"

namespace earshot::linux_backend {

// `moduleDirectory` holds the backends' modules.
std::unique_ptr<AudioBackend> openAudioBackend(const BackendContext& context,
                                               const std::string& moduleDirectory);

}  // namespace earshot::linux_backend
