#include "base/wine_windows.h"

#include <windows.h>

namespace korvex {

bool RunningUnderWine() {
  static const bool under_wine = [] {
    // ntdll.dll is mapped into every process; no load, no reference to drop.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return under_wine;
}

}  // namespace korvex
