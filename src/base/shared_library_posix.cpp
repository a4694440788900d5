/*
 * Wraps dlopen, dlclose and dlsym behind an owning handle, and tells whether a library is mapped.
 */
#include "base/shared_library_posix.h"

#include <dlfcn.h>

namespace korvex {

Result<SharedLibrary> SharedLibrary::Open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(std::string(soname) + " could not be loaded: " + (why != nullptr ? why : "no reason given"));
  }
  return SharedLibrary(soname, handle);
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  // Cleared so that the destructor does not close the handle again after an explicit Close.
  handle_ = nullptr;
}

void* SharedLibrary::Find(const char* name) const { return ::dlsym(handle_, name); }

bool SharedLibraryLoaded(const char* soname) {
  // RTLD_NOLOAD maps nothing new, but a hit still adds a reference, which the dlclose gives back.
  void* mapped = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (mapped == nullptr) return false;
  ::dlclose(mapped);
  return true;
}

}  // namespace korvex
