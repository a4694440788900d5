#include <windows.h>

#include "base/process.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "support/tinyproxy.h"

namespace korvex::testing::host {

// Wine's own export of kernel32: the Unix name of a Windows path.
Result<std::string> HostPath(const std::string& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return Fail("not running under Wine");
  char* name = to_unix(Widen(path).c_str());
  if (name == nullptr) return Fail("no Unix name for " + path);
  std::string result(name);
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Wine's drive Z: is the host's root.
std::string LocalPath(const std::string& host_path) {
  std::string local = "Z:" + host_path;
  for (char& c : local) {
    if (c == '/') c = '\\';
  }
  return local;
}

bool CanRunHostPrograms() { return RunningUnderWine(); }

// Wine starts an ELF program through CreateProcess but hands back no handle
// that can be waited for, so the shell is not waited for here.
Status RunHostShell(const std::string& script) {
  std::wstring command_line = Widen(BuildWindowsCommandLine(LocalPath("/bin/sh"), {"-c", script}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return Fail(Error::Wrap("/bin/sh could not be started", Error::System(GetLastError())));
  }
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  return {};
}

}  // namespace korvex::testing::host
