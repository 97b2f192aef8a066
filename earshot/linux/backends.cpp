#include "backends.h"

#include "earshot/linux/null_audio.h"
#include "earshot/pipewire/pipewire_backend.h"
#include "earshot/pulse/pulse_audio.h"

namespace earshot::linux_backend {
namespace {

using Opener = std::unique_ptr<AudioBackend> (*)(const BackendContext&);
constexpr Opener kBackends[] = {&pipewire::open, &pulse::open};

}  // namespace

std::unique_ptr<AudioBackend> openAudioBackend(const BackendContext& context) {
  for (Opener open : kBackends) {
    if (auto backend = open(context)) return backend;
  }
  return std::make_unique<NullBackend>();
}

}  // namespace earshot::linux_backend
