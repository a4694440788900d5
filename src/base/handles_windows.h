// Owners of the Windows handles the code base uses.
#pragma once

#include <windows.h>

#include "base/unique_handle.h"

namespace korvex {

struct KernelHandleTraits {  // processes, threads, pipes, files, events
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE h) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandleW = UniqueHandle<HANDLE, KernelHandleTraits>;

struct HkeyTraits {
  static HKEY Invalid() { return nullptr; }
  static void Close(HKEY h) { RegCloseKey(h); }
};
using UniqueHkey = UniqueHandle<HKEY, HkeyTraits>;

struct ScHandleTraits {
  static SC_HANDLE Invalid() { return nullptr; }
  static void Close(SC_HANDLE h) { CloseServiceHandle(h); }
};
using UniqueScHandle = UniqueHandle<SC_HANDLE, ScHandleTraits>;

// Memory the system hands out to be released with LocalFree (security
// descriptors and SID texts converted to and from their string forms).
struct LocalMemoryTraits {
  static HLOCAL Invalid() { return nullptr; }
  static void Close(HLOCAL h) { LocalFree(h); }
};
using UniqueLocalMemory = UniqueHandle<HLOCAL, LocalMemoryTraits>;

}  // namespace korvex
