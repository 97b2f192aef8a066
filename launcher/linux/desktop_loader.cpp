#include "desktop.h"

#include "common/linux/bundle_module.h"

namespace quillmere::linux_backend {

std::unique_ptr<Desktop> Desktop::open(const std::string& moduleDirectory) {
  // Without any of these no display can be opened; loading GTK would only cost its start-up.
  if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY") && !g_getenv("GDK_BACKEND")) {
    return nullptr;
  }
  return std::unique_ptr<Desktop>(common::loadBundleModule<Desktop>(
      moduleDirectory, kDesktopModule, kDesktopEntry, common::ModuleBinding::Lazy));
}

}  // namespace quillmere::linux_backend
