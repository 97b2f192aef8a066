/*
 * Opens a shared library by path and returns the address of one symbol in it, or null when either
 * step fails.
 */
#include "bundle_module.h"

#include <dlfcn.h>

namespace quillmere::linux_backend::detail {

void* loadModuleEntry(const std::string& directory, const char* file, const char* entry,
                      ModuleBinding binding) {
  const int mode = (binding == ModuleBinding::Now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL;
  void* module = dlopen((directory + "/" + file).c_str(), mode);
  if (!module) return nullptr;
  void* function = dlsym(module, entry);
  // After a success the module stays loaded, as the result points into it.
  if (!function) dlclose(module);
  return function;
}

}  // namespace quillmere::linux_backend::detail
