#include <windows.h>

#include <algorithm>
#include <string>

#include "base/self.h"
#include "base/unicode_windows.h"

namespace korvex {

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail(Error::System(GetLastError()));
    // A full buffer means the path was cut short.
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    if (path.size() >= 32768) return Fail(Error::System(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);
  }
}

std::string_view ExecutableSuffix() { return ".exe"; }

void RestrictLibrarySearch() {
  // Not a failure to report: on a system without it, every library the
  // program loads itself is named with the system directory anyway.
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

Status WriteStandard(DWORD which, std::string_view bytes) {
  // Not owned: the process's standard handle.
  const HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return Fail("no standard stream");
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), chunk, &written, nullptr)) return Fail(Error::System(GetLastError()));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

Status WriteStdout(std::string_view bytes) { return WriteStandard(STD_OUTPUT_HANDLE, bytes); }
Status WriteStderr(std::string_view bytes) { return WriteStandard(STD_ERROR_HANDLE, bytes); }

}  // namespace korvex
