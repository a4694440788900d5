/*
 * Implements the wrappers by calling the system procedures obtained through winhttp::Proxy(). Each
 * wrapper first gets its procedure and returns the lookup's error if that fails, then makes the
 * call and turns a failed result into an error value. Records are converted to and from the native
 * structures with std::bit_cast, which relies on the size and offset assertions below.
 * GlobalFreeBlock releases the strings that the record-returning wrappers hand to their callers.
 */
#include <windows.h>

#include <bit>
#include <cstddef>

#include "net/proxy/winhttp_records.h"
#include "net/proxy/winhttp_call_windows.h"
#include "net/winhttp_library_windows.h"

namespace korvex::api::proxy {
namespace {

// WinHTTP reads and writes these records directly.
static_assert(sizeof(char16_t) == sizeof(wchar_t));
// Equal sizes let a handle pass through the integer type and back without losing bits.
static_assert(sizeof(HInternet) == sizeof(HINTERNET));
static_assert(sizeof(Dword) == sizeof(DWORD));

// std::bit_cast itself checks only the total size. The offsets catch two swapped strings, which
// the size would not show.
static_assert(sizeof(ProxyInfo) == sizeof(WINHTTP_PROXY_INFO));
static_assert(offsetof(ProxyInfo, DwAccessType) == offsetof(WINHTTP_PROXY_INFO, dwAccessType));
static_assert(offsetof(ProxyInfo, LpszProxy) == offsetof(WINHTTP_PROXY_INFO, lpszProxy));
static_assert(offsetof(ProxyInfo, LpszProxyBypass) == offsetof(WINHTTP_PROXY_INFO, lpszProxyBypass));

static_assert(sizeof(CurrentUserIEProxyConfig) == sizeof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG));
// The width is checked separately because padding before the next pointer could hide a difference
// from the offsets.
static_assert(sizeof(CurrentUserIEProxyConfig::FAutoDetect) == sizeof(BOOL));
static_assert(offsetof(CurrentUserIEProxyConfig, FAutoDetect) ==
              offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, fAutoDetect));
static_assert(offsetof(CurrentUserIEProxyConfig, LpszAutoConfigUrl) ==
              offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszAutoConfigUrl));
static_assert(offsetof(CurrentUserIEProxyConfig, LpszProxy) ==
              offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszProxy));
static_assert(offsetof(CurrentUserIEProxyConfig, LpszProxyBypass) ==
              offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszProxyBypass));

static_assert(sizeof(AutoProxyOptions) == sizeof(WINHTTP_AUTOPROXY_OPTIONS));
static_assert(sizeof(AutoProxyOptions::FAutoLogonIfChallenged) == sizeof(BOOL));
static_assert(offsetof(AutoProxyOptions, DwFlags) == offsetof(WINHTTP_AUTOPROXY_OPTIONS, dwFlags));
static_assert(offsetof(AutoProxyOptions, DwAutoDetectFlags) ==
              offsetof(WINHTTP_AUTOPROXY_OPTIONS, dwAutoDetectFlags));
static_assert(offsetof(AutoProxyOptions, LpszAutoConfigUrl) ==
              offsetof(WINHTTP_AUTOPROXY_OPTIONS, lpszAutoConfigUrl));
static_assert(offsetof(AutoProxyOptions, lpvReserved) == offsetof(WINHTTP_AUTOPROXY_OPTIONS, lpvReserved));
static_assert(offsetof(AutoProxyOptions, dwReserved) == offsetof(WINHTTP_AUTOPROXY_OPTIONS, dwReserved));
static_assert(offsetof(AutoProxyOptions, FAutoLogonIfChallenged) ==
              offsetof(WINHTTP_AUTOPROXY_OPTIONS, fAutoLogonIfChallenged));

// char16_t and wchar_t are distinct types even when both have 16 bits, so the pointer needs a
// cast; no text is copied.
LPCWSTR Wide(Lpwstr text) { return reinterpret_cast<LPCWSTR>(text); }
HINTERNET Handle(HInternet handle) { return reinterpret_cast<HINTERNET>(handle); }

}  // namespace

Result<HInternet> Open(Lpwstr agent, Dword access_type, Lpwstr proxy_name, Lpwstr proxy_bypass, Dword flags) {
  auto open = winhttp::Proxy().Open.Get();
  if (!open) return Fail(open.error());
  DWORD code = 0;
  // CallWord returns the raw result and reports the error number through code. WinHttpOpen signals
  // failure by a null handle, so code is used only in that case.
  const std::uintptr_t word =
      detail::CallWord(code, *open, Wide(agent), access_type, Wide(proxy_name), Wide(proxy_bypass), flags);
  if (detail::rNil(word)) return Fail(winhttp::SystemError(code));
  return HInternet{word};
}

Status CloseHandle(HInternet handle) {
  auto close = winhttp::Proxy().CloseHandle.Get();
  if (!close) return Fail(close.error());
  // CallTrue takes only a result of exactly TRUE as success and makes an error of any other value.
  return detail::CallTrue(*close, Handle(handle));
}

Status SetTimeouts(HInternet handle, int resolve, int connect, int send, int receive) {
  auto set = winhttp::Proxy().SetTimeouts.Get();
  if (!set) return Fail(set.error());
  return detail::CallTrue(*set, Handle(handle), resolve, connect, send, receive);
}

Result<ProxyInfo> GetProxyForUrl(HInternet session, Lpwstr url, const AutoProxyOptions& options) {
  auto get = winhttp::Proxy().GetProxyForUrl.Get();
  if (!get) return Fail(get.error());
  // The native parameter is a non-const pointer, so WinHTTP gets a copy and the caller's options
  // stay unchanged. Only the pointer to the script URL is copied; its text must live until the
  // call returns.
  auto native_options = std::bit_cast<WINHTTP_AUTOPROXY_OPTIONS>(options);
  // Zeroed first, so a string that WinHTTP does not set stays null and is skipped by Free.
  WINHTTP_PROXY_INFO info{};
  if (Status got = detail::CallTrue(*get, Handle(session), Wide(url), &native_options, &info); !got) {
    return Fail(got.error());
  }
  // This copies the pointers, not the text. The native structure frees nothing when it goes out of
  // scope, so the returned record becomes the one to release.
  return std::bit_cast<ProxyInfo>(info);
}

Result<CurrentUserIEProxyConfig> GetIEProxyConfigForCurrentUser() {
  auto get = winhttp::Proxy().GetIEProxyConfigForCurrentUser.Get();
  if (!get) return Fail(get.error());
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  // On failure the caller receives only the error and has no record to release.
  if (Status got = detail::CallTrue(*get, &config); !got) return Fail(got.error());
  return std::bit_cast<CurrentUserIEProxyConfig>(config);
}

Result<ProxyInfo> GetDefaultProxyConfiguration() {
  auto get = winhttp::Proxy().GetDefaultProxyConfiguration.Get();
  if (!get) return Fail(get.error());
  WINHTTP_PROXY_INFO info{};
  if (Status got = detail::CallTrue(*get, &info); !got) return Fail(got.error());
  return std::bit_cast<ProxyInfo>(info);
}

namespace detail {

Status GlobalFreeBlock(Lpwstr block) {
  // Tested before the lookup, so a null field succeeds even when GlobalFree cannot be obtained.
  if (block == nullptr) return {};
  auto global_free = winhttp::Proxy().GlobalFree.Get();
  if (!global_free) return Fail(global_free.error());
  DWORD code = 0;
  // GlobalFree returns null on success, so the same null test means the opposite of what it means
  // in Open.
  if (rNil(CallWord(code, *global_free, static_cast<HGLOBAL>(block)))) return {};
  return Fail(winhttp::SystemError(code));
}

}  // namespace detail

}  // namespace korvex::api::proxy
