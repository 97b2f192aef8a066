// The bundle a program runs from, and its modules (Contents/Frameworks): parts of a program
// that only some runs need, loaded when one does.
#pragma once

#include <string>

namespace common {

// The bundle's Contents directory: the parent of the directory of the running executable
// (Contents/MacOS); empty when that is the root.
std::string bundleContentsDirectory();

// When the module's references to other libraries are bound: as each is first used, or all
// while it loads (so that the whole cost falls on the thread that loads it).
enum class ModuleBinding { Lazy, Now };

namespace detail {
void* loadModuleEntry(const std::string& directory, const char* file, const char* entry,
                      ModuleBinding binding);
}

// Loads the module `file` in `directory`, kept loaded for the life of the process, and calls
// its entry `entry`, a function of no arguments that returns the module's object. None when
// the module cannot be loaded or has no such entry.
template <typename T>
T* loadBundleModule(const std::string& directory, const char* file, const char* entry,
                    ModuleBinding binding) {
  void* function = detail::loadModuleEntry(directory, file, entry, binding);
  return function ? reinterpret_cast<T* (*)()>(function)() : nullptr;
}

}  // namespace common
