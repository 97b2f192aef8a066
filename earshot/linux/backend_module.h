// earshot's backends live in modules of the bundle (Contents/Frameworks), each linked with its
// sound server's client library, so that a run loads only the client library of the server
// that answers. A module's entry, `kBackendModuleEntry`, gives its backend's opener.
#pragma once

#include <memory>

#include "earshot/audio_backend.h"

namespace earshot::linux_backend {

struct BackendModule {
  // The backend when its server answers; none otherwise.
  std::unique_ptr<AudioBackend> (*open)(const BackendContext& context);
};

inline constexpr char kBackendModuleEntry[] = "earshotBackendModule";
inline constexpr char kPipeWireModule[] = "libearshot_pipewire.so";
inline constexpr char kPulseModule[] = "libearshot_pulse.so";

}  // namespace earshot::linux_backend

// Defines the module's entry, giving `opener`.
#define EARSHOT_BACKEND_MODULE(opener)                                                           \
  extern "C" __attribute__((visibility("default"))) const earshot::linux_backend::BackendModule* \
  earshotBackendModule() {                                                                       \
    static constexpr earshot::linux_backend::BackendModule module{&(opener)};                    \
    return &module;                                                                              \
  }
