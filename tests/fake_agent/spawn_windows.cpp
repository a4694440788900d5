/*
 * Launches the copy with CreateProcessW, handing it this process's standard output as an inherited
 * handle, and returns its process id without waiting for it to end. A step that fails returns an
 * error and no child is left behind.
 */
#include <windows.h>

#include "base/handles_windows.h"
#include "base/process.h"
#include "base/unicode_windows.h"
#include "spawn.h"

namespace korvex::fake_agent {

Result<int> StartSharingStdout(const std::string& exe, const std::string& arg) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return Fail("no standard output to share");
  // Inheritance needs both this flag on the handle and the TRUE passed to CreateProcessW.
  if (!SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return Fail(Error::Wrap("SetHandleInformation", Error::System(GetLastError())));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  const std::wstring application = Widen(exe);
  // CreateProcessW may write into its command line buffer, hence the mutable string.
  std::wstring line = Widen(BuildWindowsCommandLine(exe, {arg}));
  PROCESS_INFORMATION info{};
  // No flags: like any child, it joins whatever job this process is in.
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    return Fail(Error::Wrap("CreateProcessW", Error::System(GetLastError())));
  }
  // Closing a process's handles does not end it, so the child outlives this call.
  UniqueHandleW thread(info.hThread);
  UniqueHandleW process(info.hProcess);
  return static_cast<int>(info.dwProcessId);
}

}  // namespace korvex::fake_agent
