#include "net/proxy/winhttp_proxy_windows.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "base/unicode_windows.h"
#include "log/logger.h"
#include "net/proxy/contract_texts.h"

namespace korvex::proxy {
namespace {

// The strings of each record, in the order they are released, and the name
// a failed release is logged with.
struct RecordStrings {
  static constexpr std::string_view Name(const WINHTTP_PROXY_INFO&) { return "ProxyInfo"; }
  static constexpr std::string_view Name(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG&) {
    return "CurrentUserIEProxyConfig";
  }
  static std::array<LPWSTR*, 2> Of(WINHTTP_PROXY_INFO& info) { return {&info.lpszProxy, &info.lpszProxyBypass}; }
  static std::array<LPWSTR*, 3> Of(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config) {
    return {&config.lpszAutoConfigUrl, &config.lpszProxy, &config.lpszProxyBypass};
  }
};

}  // namespace

ProxyProcedures& Procedures() {
  static LazyLibrary kernel32("kernel32.dll");
  static LazyLibrary winhttp("winhttp.dll");
  static ProxyProcedures table{
      {kernel32, "GlobalFree"},
      {winhttp, "WinHttpOpen"},
      {winhttp, "WinHttpCloseHandle"},
      {winhttp, "WinHttpSetTimeouts"},
      {winhttp, "WinHttpGetProxyForUrl"},
      {winhttp, "WinHttpGetIEProxyConfigForCurrentUser"},
      {winhttp, "WinHttpGetDefaultProxyConfiguration"},
  };
  return table;
}

template <typename Record>
FilledRecord<Record>::FilledRecord(FilledRecord&& other) noexcept : record_(std::exchange(other.record_, Record{})) {}

template <typename Record>
FilledRecord<Record>::~FilledRecord() {
  if (const Status released = Release(); !released) {
    LogWarning(FillIn(contract::kFreeRecordFailed, {RecordStrings::Name(record_), released.error().message()}));
  }
}

template <typename Record>
Status FilledRecord<Record>::Release() {
  auto fields = RecordStrings::Of(record_);
  std::array<LPWSTR, std::tuple_size_v<decltype(fields)>> blocks{};
  for (std::size_t i = 0; i < fields.size(); ++i) blocks[i] = std::exchange(*fields[i], nullptr);
  return detail::FreeStrings(blocks, &detail::GlobalFreeBlock);
}

template class FilledRecord<WINHTTP_PROXY_INFO>;
template class FilledRecord<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG>;

Result<HINTERNET> OpenSession(LPCWSTR agent, DWORD access_type, LPCWSTR proxy_name, LPCWSTR proxy_bypass,
                              DWORD flags) {
  auto open = Procedures().Open.Get();
  if (!open) return Fail(open.error());
  DWORD code = 0;
  const std::uintptr_t word = detail::CallWord(code, *open, agent, access_type, proxy_name, proxy_bypass, flags);
  if (word == 0) return Fail(net::SystemError(code));
  return reinterpret_cast<HINTERNET>(word);
}

Status CloseSession(HINTERNET handle) {
  auto close = Procedures().CloseHandle.Get();
  if (!close) return Fail(close.error());
  return detail::CallTrue(*close, handle);
}

Status SetSessionTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  auto set = Procedures().SetTimeouts.Get();
  if (!set) return Fail(set.error());
  return detail::CallTrue(*set, handle, resolve, connect, send, receive);
}

Result<ProxyInfo> QueryProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS options) {
  auto get = Procedures().GetProxyForUrl.Get();
  if (!get) return Fail(get.error());
  ProxyInfo info;
  if (Status got = detail::CallTrue(*get, session, url, &options, info.Out()); !got) return Fail(got.error());
  return info;
}

WINHTTP_AUTOPROXY_OPTIONS AutoDetectOptions() {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  options.fAutoLogonIfChallenged = FALSE;
  return options;
}

WINHTTP_AUTOPROXY_OPTIONS AutoConfigUrlOptions(LPCWSTR url) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = url;
  options.fAutoLogonIfChallenged = TRUE;
  return options;
}

Result<UserProxyConfig> QueryUserProxyConfig() {
  auto get = Procedures().GetIEProxyConfigForCurrentUser.Get();
  if (!get) return Fail(get.error());
  UserProxyConfig config;
  if (Status got = detail::CallTrue(*get, config.Out()); !got) return Fail(got.error());
  return config;
}

Result<ProxyInfo> QueryDefaultProxyConfig() {
  auto get = Procedures().GetDefaultProxyConfiguration.Get();
  if (!get) return Fail(get.error());
  ProxyInfo info;
  if (Status got = detail::CallTrue(*get, info.Out()); !got) return Fail(got.error());
  return info;
}

std::string TextOf(LPCWSTR text) {
  if (text == nullptr) return {};
  std::size_t length = 0;
  while (length <= kMaxTextUnits && text[length] != 0) ++length;
  if (length > kMaxTextUnits) return {};  // no end within reach
  return Narrow(std::wstring_view(text, length));
}

namespace detail {

Status GlobalFreeBlock(void* block) {
  if (block == nullptr) return {};
  auto global_free = Procedures().GlobalFree.Get();
  if (!global_free) return Fail(global_free.error());
  DWORD code = 0;
  if (CallWord(code, *global_free, static_cast<HGLOBAL>(block)) == 0) return {};
  return Fail(net::SystemError(code));
}

Status FreeStrings(std::span<const LPWSTR> strings, FreeFunction free_block) {
  Status first;
  for (LPWSTR block : strings) {
    if (block == nullptr) continue;
    if (Status freed = free_block(block); !freed && first) first = std::move(freed);
  }
  return first;
}

}  // namespace detail

}  // namespace korvex::proxy
