#include "bundle_module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace common {
namespace {

// `path` without its last component; "/" for a component at the root.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string bundleContentsDirectory() {
  // The kernel gives the executable's path absolute and resolved.
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string contents = parentOf(parentOf(exe));
  if (contents == "/") contents.clear();  // no doubled separator after it
  return contents;
}

namespace detail {

void* loadModuleEntry(const std::string& directory, const char* file, const char* entry,
                      ModuleBinding binding) {
  const int mode = (binding == ModuleBinding::Now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL;
  void* module = dlopen((directory + "/" + file).c_str(), mode);
  if (!module) return nullptr;
  void* function = dlsym(module, entry);
  if (!function) dlclose(module);
  return function;
}

}  // namespace detail
}  // namespace common
