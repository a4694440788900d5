/*
 * Waits on a handle to the process instead of polling: the handle is signalled when the process
 * ends, and a timeout gives false.
 */
#include <windows.h>

#include "base/handles_windows.h"
#include "support/process_end.h"

namespace korvex::testing {

bool ProcessEnds(int pid, std::chrono::milliseconds patience) {
  UniqueHandleW process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // No such process any more.
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0;
}

}  // namespace korvex::testing
