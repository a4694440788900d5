// WinHTTP's proxy functions with the system's own types, for Windows proxy
// discovery. Every failed call is an error value carrying the Windows error
// number; a missing winhttp.dll or procedure is an error on every call. Where
// WinHTTP does not exist (Linux) every wrapper returns the loader's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::api::proxy {

using Dword = std::uint32_t;     // DWORD
using HInternet = std::uintptr_t;  // HINTERNET; 0 is no handle
using Lpwstr = char16_t*;        // zero-terminated UTF-16, or null

// These records are read and written by WinHTTP itself: their layouts are
// those of the Windows structures (checked on Windows), so no virtual members.

// WINHTTP_PROXY_INFO. The strings, when WinHTTP filled them, belong to the
// receiver and are released once with Free.
struct ProxyInfo {
  Dword DwAccessType = 0;  // never consulted
  Lpwstr LpszProxy = nullptr;
  Lpwstr LpszProxyBypass = nullptr;
};

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG; released with Free like ProxyInfo.
struct CurrentUserIEProxyConfig {
  std::int32_t FAutoDetect = 0;  // BOOL
  Lpwstr LpszAutoConfigUrl = nullptr;
  Lpwstr LpszProxy = nullptr;
  Lpwstr LpszProxyBypass = nullptr;
};

// WINHTTP_AUTOPROXY_OPTIONS. Its strings belong to the caller.
struct AutoProxyOptions {
  Dword DwFlags = 0;
  Dword DwAutoDetectFlags = 0;
  Lpwstr LpszAutoConfigUrl = nullptr;
  void* lpvReserved = nullptr;
  std::uint32_t dwReserved = 0;
  std::int32_t FAutoLogonIfChallenged = 0;  // BOOL
};

// Releases each non-null string of a record with GlobalFree, every one even
// after a failure, and returns the first failure. A null record is success.
// The fields are left as they are: a record is released once, by its owner.
[[nodiscard]] Status Free(const ProxyInfo* info);
[[nodiscard]] Status Free(const CurrentUserIEProxyConfig* config);

// A record that WinHTTP filled, whichever kind, for code that releases
// either. Refers to the record; does not own it.
class Allocated {
 public:
  Allocated(const ProxyInfo* info) : info_(info) {}
  Allocated(const CurrentUserIEProxyConfig* config) : config_(config) {}

  [[nodiscard]] bool absent() const { return info_ == nullptr && config_ == nullptr; }
  // "ProxyInfo" or "CurrentUserIEProxyConfig".
  [[nodiscard]] std::string_view TypeName() const;
  [[nodiscard]] Status Free() const;

 private:
  const ProxyInfo* info_ = nullptr;
  const CurrentUserIEProxyConfig* config_ = nullptr;
};

// WinHttpOpen: a session handle, non-zero.
[[nodiscard]] Result<HInternet> Open(Lpwstr agent, Dword access_type, Lpwstr proxy_name, Lpwstr proxy_bypass,
                                     Dword flags);
// WinHttpCloseHandle.
[[nodiscard]] Status CloseHandle(HInternet handle);
// WinHttpSetTimeouts, in milliseconds.
[[nodiscard]] Status SetTimeouts(HInternet handle, int resolve, int connect, int send, int receive);
// WinHttpGetProxyForUrl: a record the caller releases with Free.
[[nodiscard]] Result<ProxyInfo> GetProxyForUrl(HInternet session, Lpwstr url, const AutoProxyOptions& options);
// WinHttpGetIEProxyConfigForCurrentUser: a record the caller releases with Free.
[[nodiscard]] Result<CurrentUserIEProxyConfig> GetIEProxyConfigForCurrentUser();
// WinHttpGetDefaultProxyConfiguration: a record the caller releases with Free.
[[nodiscard]] Result<ProxyInfo> GetDefaultProxyConfiguration();

// Longest string LpwstrToString reads, in UTF-16 units before the zero.
inline constexpr std::size_t kMaxLpwstrUnits = 262'144 - 1;

// UTF-8 text of a zero-terminated UTF-16 string. Null, or no zero within
// 262,144 units, reads as empty text; a lone surrogate becomes U+FFFD.
[[nodiscard]] std::string LpwstrToString(const char16_t* text);

// An owned zero-terminated UTF-16 copy; get() is the Lpwstr to pass on.
using LpwstrBuffer = std::unique_ptr<char16_t[]>;
// Empty text, and text holding a NUL (which no Lpwstr can carry), give null.
[[nodiscard]] LpwstrBuffer StringToLpwstr(std::string_view text);

namespace detail {

// globalFree: GlobalFree of one block; null is success without a call.
using FreeFunction = Status (*)(Lpwstr block);
// The body of Free: each field in order, every one attempted, first error.
[[nodiscard]] Status FreeStrings(std::initializer_list<Lpwstr> fields, FreeFunction free_block);
// The platform's globalFree.
[[nodiscard]] Status GlobalFreeBlock(Lpwstr block);

}  // namespace detail

}  // namespace korvex::api::proxy
