// WinHTTP's proxy procedures over the system's own records, for Windows
// proxy discovery. The procedures are resolved on first use; every failed
// call, and a missing winhttp.dll or procedure, is an error value carrying
// the Windows error number. Strings WinHTTP allocates are released once.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "net/winhttp_library_windows.h"

namespace korvex::proxy {

// The procedures of proxy discovery, each resolved on its own first use:
// loading them neither needs nor disturbs the transport's table.
struct ProxyProcedures {
  LazyProcedure<decltype(&::GlobalFree)> GlobalFree;
  LazyProcedure<decltype(&::WinHttpOpen)> Open;
  LazyProcedure<decltype(&::WinHttpCloseHandle)> CloseHandle;
  LazyProcedure<decltype(&::WinHttpSetTimeouts)> SetTimeouts;
  LazyProcedure<decltype(&::WinHttpGetProxyForUrl)> GetProxyForUrl;
  LazyProcedure<decltype(&::WinHttpGetIEProxyConfigForCurrentUser)> GetIEProxyConfigForCurrentUser;
  LazyProcedure<decltype(&::WinHttpGetDefaultProxyConfiguration)> GetDefaultProxyConfiguration;
};
// The process's table; nothing is loaded until a procedure is first asked for.
[[nodiscard]] ProxyProcedures& Procedures();

// A record WinHTTP filled, owning the strings it allocated: they are
// released with GlobalFree once, when the owner goes (a failure is logged)
// or earlier by Release.
template <typename Record>
class FilledRecord {
 public:
  FilledRecord() = default;
  FilledRecord(FilledRecord&& other) noexcept;
  FilledRecord& operator=(FilledRecord&&) = delete;
  ~FilledRecord();

  // For WinHTTP to fill; the record must hold no strings yet.
  [[nodiscard]] Record* Out() { return &record_; }
  [[nodiscard]] const Record& operator*() const { return record_; }
  [[nodiscard]] const Record* operator->() const { return &record_; }

  // Releases every string, each even after a failure, and returns the first
  // failure. The record is left empty: nothing is released twice.
  [[nodiscard]] Status Release();

 private:
  Record record_{};
};

extern template class FilledRecord<WINHTTP_PROXY_INFO>;
extern template class FilledRecord<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG>;
using ProxyInfo = FilledRecord<WINHTTP_PROXY_INFO>;
using UserProxyConfig = FilledRecord<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG>;

// WinHttpOpen: a session handle, never null.
[[nodiscard]] Result<HINTERNET> OpenSession(LPCWSTR agent, DWORD access_type, LPCWSTR proxy_name,
                                            LPCWSTR proxy_bypass, DWORD flags);
// WinHttpCloseHandle.
[[nodiscard]] Status CloseSession(HINTERNET handle);
// WinHttpSetTimeouts, in milliseconds.
[[nodiscard]] Status SetSessionTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);
// WinHttpGetProxyForUrl.
[[nodiscard]] Result<ProxyInfo> QueryProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS options);

// QueryProxyForUrl's options for the script that auto-detection finds
// (DHCP, then DNS). Never with auto-logon: whichever host of the network
// answers as that script's server would be handed the machine account's
// authentication.
[[nodiscard]] WINHTTP_AUTOPROXY_OPTIONS AutoDetectOptions();
// The options for the script at `url`, the address an administrator put in
// the settings (AutoConfigUrl): its server may ask for the account's
// authentication. `url` must outlive the options.
[[nodiscard]] WINHTTP_AUTOPROXY_OPTIONS AutoConfigUrlOptions(LPCWSTR url);
// WinHttpGetIEProxyConfigForCurrentUser.
[[nodiscard]] Result<UserProxyConfig> QueryUserProxyConfig();
// WinHttpGetDefaultProxyConfiguration.
[[nodiscard]] Result<ProxyInfo> QueryDefaultProxyConfig();

// Longest string TextOf reads, in UTF-16 units before the zero.
inline constexpr std::size_t kMaxTextUnits = 262'144 - 1;

// UTF-8 text of a zero-terminated UTF-16 string of a record. Null, or no
// zero within 262,144 units, reads as empty text; a lone surrogate becomes
// U+FFFD.
[[nodiscard]] std::string TextOf(LPCWSTR text);

namespace detail {

// GlobalFree of one block; null is success without a call.
using FreeFunction = Status (*)(void* block);
[[nodiscard]] Status GlobalFreeBlock(void* block);
// Each string in order, every one attempted, the first failure.
[[nodiscard]] Status FreeStrings(std::span<const LPWSTR> strings, FreeFunction free_block);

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
  if (CallWord(code, procedure, args...) == 1) return {};
  return Fail(net::SystemError(code));
}

}  // namespace detail

}  // namespace korvex::proxy
