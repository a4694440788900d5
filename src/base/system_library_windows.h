// Libraries from the system directory, loaded on first use and never
// imported: a DLL of the same name placed beside the program is never
// loaded, and start-up maps nothing it does not use.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/error.h"

namespace korvex {

// A library from the system directory, loaded on first use. A failed load is
// tried again on the next call; once loaded it stays for the process's life.
class LazyLibrary {
 public:
  // name: an ASCII file name such as "winhttp.dll".
  explicit LazyLibrary(const char* name) : name_(name) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  [[nodiscard]] Result<HMODULE> Get();
  [[nodiscard]] const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex mutex_;
  std::atomic<HMODULE> module_{nullptr};
};

// Looks a procedure up by name in a module, or says which one is missing.
[[nodiscard]] Result<void*> FindProcedure(HMODULE module, const char* library, const char* name);

// One procedure of a LazyLibrary: looked up once under a lock and published
// atomically; a missing library or procedure is an error on every call until
// the lookup succeeds.
template <typename F>
class LazyProcedure {
 public:
  LazyProcedure(LazyLibrary& library, const char* name) : library_(library), name_(name) {}
  LazyProcedure(const LazyProcedure&) = delete;
  LazyProcedure& operator=(const LazyProcedure&) = delete;

  [[nodiscard]] Result<F> Get() {
    if (void* found = address_.load(std::memory_order_acquire)) return reinterpret_cast<F>(found);
    std::lock_guard lock(mutex_);
    if (void* found = address_.load(std::memory_order_acquire)) return reinterpret_cast<F>(found);
    auto module = library_.Get();
    if (!module) return Fail(module.error());
    auto found = FindProcedure(*module, library_.name(), name_);
    if (!found) return Fail(found.error());
    address_.store(*found, std::memory_order_release);
    return reinterpret_cast<F>(*found);
  }

 private:
  LazyLibrary& library_;
  const char* name_;
  std::mutex mutex_;
  std::atomic<void*> address_{nullptr};
};

}  // namespace korvex
