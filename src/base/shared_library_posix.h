// A shared library opened at run time by its soname, the POSIX counterpart of
// the Windows LazyLibrary: what a run never uses is never mapped.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex {

class SharedLibrary {
 public:
  // dlopen with every symbol bound now and none made global; the loader's
  // own words are the error.
  [[nodiscard]] static Result<SharedLibrary> Open(const char* soname);
  ~SharedLibrary() { Close(); }
  SharedLibrary(SharedLibrary&& other) noexcept : soname_(other.soname_), handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Fills the slot with the procedure of that name, as the library exports
  // it; "SONAME has no NAME" when it is missing.
  template <typename F>
  [[nodiscard]] Status Bind(const char* name, F& slot) const {
    void* found = Find(name);
    if (found == nullptr) return Fail(std::string(soname_) + " has no " + name);
    slot = reinterpret_cast<F>(found);
    return {};
  }

  // Gives the library back (dlclose); it leaves memory only when nothing
  // else holds it and it allows unloading.
  void Close();
  // Keeps the library for the process's life: the object no longer closes it.
  void Keep() { handle_ = nullptr; }

 private:
  SharedLibrary(const char* soname, void* handle) : soname_(soname), handle_(handle) {}
  void* Find(const char* name) const;
  const char* soname_;
  void* handle_;
};

// Whether the library is mapped into the process now.
[[nodiscard]] bool SharedLibraryLoaded(const char* soname);

}  // namespace korvex
