#include "base/system_library_windows.h"

#include <string>

#include "base/unicode_windows.h"

namespace korvex {

Result<HMODULE> LazyLibrary::Get() {
  if (HMODULE module = module_.load(std::memory_order_acquire)) return module;
  std::lock_guard lock(mutex_);
  if (HMODULE module = module_.load(std::memory_order_acquire)) return module;
  // The system directory only: never a copy planted beside the program.
  const std::wstring wide = Widen(name_);
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return Fail(Error::Wrap(std::string(name_) + " could not be loaded", Error::System(GetLastError())));
  }
  module_.store(module, std::memory_order_release);
  return module;
}

Result<void*> FindProcedure(HMODULE module, const char* library, const char* name) {
  // GetProcAddress returns FARPROC, a generic function pointer type.
  void* address = reinterpret_cast<void*>(GetProcAddress(module, name));
  if (address == nullptr) {
    return Fail(Error::Wrap(std::string(library) + " lacks " + name, Error::System(GetLastError())));
  }
  return address;
}

}  // namespace korvex
