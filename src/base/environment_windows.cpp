/*
 * Converts names and values between UTF-8 and UTF-16 around the Win32 environment calls, growing
 * the read buffer until the value fits.
 */
#include <windows.h>

#include <string>

#include "base/environment.h"
#include "base/unicode_windows.h"

namespace korvex {

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring key = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty variable also gives length 0, so a stale error number must not pass for "not
    // found".
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the length leaves out the terminator: 255 characters fit the first buffer, while
    // 256 report 257 and go round again.
    if (length < value.size()) {
      value.resize(length);
      return Narrow(value);
    }
    value.resize(length);  // too small: length counts the terminator
  }
}

void SetEnv(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = Widen(name);
  if (value) {
    SetEnvironmentVariableW(key.c_str(), Widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(key.c_str(), nullptr);
  }
}

}  // namespace korvex
