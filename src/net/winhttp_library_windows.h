// winhttp.dll, loaded from the system directory on first use and never
// imported, with the procedures the transport calls resolved once. Also the
// RAII owner of HINTERNET handles, WinHTTP's own error texts, and the lazy
// loader (base/system_library_windows) that proxy discovery resolves its
// own procedures with.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/system_library_windows.h"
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

struct HinternetTraits {
  static HINTERNET Invalid() { return nullptr; }
  // Only handles made through the loaded library exist, so it is loaded here.
  static void Close(HINTERNET handle);
};
using UniqueHinternet = UniqueHandle<HINTERNET, HinternetTraits>;

}  // namespace korvex::net
