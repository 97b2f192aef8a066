#include <dlfcn.h>

#include "desktop.h"

namespace quillmere::linux_backend {

std::unique_ptr<Desktop> Desktop::open(const std::string& moduleDirectory) {
  // Without any of these no display can be opened; loading GTK would only cost its start-up.
  if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY") && !g_getenv("GDK_BACKEND")) {
    return nullptr;
  }
  // Kept loaded for the life of the process.
  void* module = dlopen((moduleDirectory + "/" + kDesktopModule).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) return nullptr;
  auto* entry = reinterpret_cast<Desktop* (*)()>(dlsym(module, kDesktopEntry));
  return std::unique_ptr<Desktop>(entry ? entry() : nullptr);
}

}  // namespace quillmere::linux_backend
