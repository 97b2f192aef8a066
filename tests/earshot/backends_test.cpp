// The table of backends over the bundle's real modules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/linux/bundle_module.h"
#include "earshot/linux/backend_module.h"
#include "earshot/linux/backends.h"
#include "earshot/linux/null_audio.h"

namespace earshot::linux_backend {
namespace {

TEST(BackendModules, EachModuleOfTheBundleGivesItsOpener) {
  for (const char* file : {kPipeWireModule, kPulseModule}) {
    const BackendModule* module = common::loadBundleModule<const BackendModule>(
        EARSHOT_MODULE_DIR, file, kBackendModuleEntry, common::ModuleBinding::Now);
    ASSERT_NE(module, nullptr) << file;
    EXPECT_NE(module->open, nullptr) << file;
  }
}

TEST(BackendModules, WithoutServerOrModuleTheNullBackendServes) {
  // No PipeWire socket and no pulse server to be found: each entry is passed over.
  setenv("PIPEWIRE_REMOTE", "/nonexistent/pipewire-0", 1);
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  for (const char* directory : {EARSHOT_MODULE_DIR, "/nonexistent"}) {
    const auto backend =
        openAudioBackend({.policy = {.answerBound = std::chrono::seconds(1)}}, directory);
    ASSERT_NE(backend, nullptr) << directory;
    EXPECT_EQ(backend->readStatus(), NullBackend::kNoServer) << directory;
  }
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace earshot::linux_backend
