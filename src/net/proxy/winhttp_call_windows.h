// How the WinHTTP wrappers call a procedure and judge its result: one place,
// so that tests can drive it with procedures of their own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <type_traits>

#include "base/error.h"
#include "net/winhttp_library_windows.h"

namespace korvex::api::proxy::detail {

// The success tests: a null word (handles, GlobalFree) or exactly 1 (BOOL).
[[nodiscard]] constexpr bool rNil(std::uintptr_t word) { return word == 0; }
[[nodiscard]] constexpr bool rTrue(std::uintptr_t word) { return word == 1; }

// Calls the procedure and returns its result as a word; `code` is this
// thread's last error, read before anything else can change it.
template <typename F, typename... Args>
[[nodiscard]] std::uintptr_t CallWord(DWORD& code, F procedure, Args... args) {
  const auto result = procedure(args...);
  code = GetLastError();
  if constexpr (std::is_pointer_v<decltype(result)>) {
    return reinterpret_cast<std::uintptr_t>(result);
  } else {
    return static_cast<std::uintptr_t>(result);
  }
}

// A BOOL procedure. Any other value than TRUE is a failure, reported with the
// last error even when that is 0, so a failure never reads as success.
template <typename F, typename... Args>
[[nodiscard]] Status CallTrue(F procedure, Args... args) {
  DWORD code = 0;
  if (rTrue(CallWord(code, procedure, args...))) return {};
  return Fail(winhttp::SystemError(code));
}

}  // namespace korvex::api::proxy::detail
