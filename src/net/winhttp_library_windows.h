// winhttp.dll, loaded from the system directory on first use and never
// imported, with the procedures the transport calls resolved once. Also the
// RAII owner of HINTERNET handles, WinHTTP's own error texts, and the lazy
// loader that proxy discovery resolves its own procedures with.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/unique_handle.h"

namespace korvex::net {

struct Library {
  HMODULE module = nullptr;
  decltype(&::WinHttpOpen) Open = nullptr;
  decltype(&::WinHttpConnect) Connect = nullptr;
  decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
  decltype(&::WinHttpSetOption) SetOption = nullptr;
  decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
  decltype(&::WinHttpSendRequest) SendRequest = nullptr;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
  decltype(&::WinHttpReadData) ReadData = nullptr;
  decltype(&::WinHttpQueryAuthSchemes) QueryAuthSchemes = nullptr;
  decltype(&::WinHttpSetCredentials) SetCredentials = nullptr;
  decltype(&::WinHttpSetStatusCallback) SetStatusCallback = nullptr;
  decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
};

// The loaded table, or why it could not be loaded (the same error on every
// call: the load is tried once per process). Safe to call from any thread.
[[nodiscard]] Result<const Library*> Load();

// WinHTTP's text for an error number (its texts live in winhttp.dll), else
// the system's, else "winapi error #N".
[[nodiscard]] std::string Message(std::uint32_t code);
// Error::System of the number with that text.
[[nodiscard]] Error SystemError(std::uint32_t code);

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

struct HinternetTraits {
  static HINTERNET Invalid() { return nullptr; }
  // Only handles made through the loaded library exist, so it is loaded here.
  static void Close(HINTERNET handle);
};
using UniqueHinternet = UniqueHandle<HINTERNET, HinternetTraits>;

}  // namespace korvex::net
