/*
 * Picks the sound backend for a run by walking a fixed table, loading each candidate's module and
 * asking it to open. A failed probe, load or open just moves on to the next entry.
 */
#include "backends.h"

#include "common/linux/bundle_module.h"
#include "earshot/linux/backend_module.h"
#include "earshot/linux/null_audio.h"
#include "earshot/pipewire/daemon_socket.h"

namespace earshot::linux_backend {
namespace {

struct Backend {
  const char* module;
  // False when the server cannot answer, and the module is not loaded; none: always tried.
  bool (*mayAnswer)();
};
// Order is preference: PulseAudio is tried only after PipeWire has given no backend.
constexpr Backend kBackends[] = {{kPipeWireModule, &pipewire::daemonSocketPresent},
                                 {kPulseModule, nullptr}};

}  // namespace

std::unique_ptr<AudioBackend> openAudioBackend(const BackendContext& context,
                                               const std::string& moduleDirectory) {
  for (const Backend& entry : kBackends) {
    if (entry.mayAnswer && !entry.mayAnswer()) continue;
    const BackendModule* module = common::loadBundleModule<const BackendModule>(
        moduleDirectory, entry.module, kBackendModuleEntry, common::ModuleBinding::Lazy);
    if (!module) continue;
    if (auto backend = module->open(context)) return backend;
  }
  // The result is never null, and runEarshot relies on that when it dereferences it.
  return std::make_unique<NullBackend>();
}

}  // namespace earshot::linux_backend
