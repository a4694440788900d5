// No WinHTTP here: every wrapper fails as on a Windows without winhttp.dll.
#include "net/proxy/winhttp_records.h"

namespace korvex::api::proxy {
namespace {

// ERROR_MOD_NOT_FOUND, in the words Windows uses for it.
constexpr std::uint32_t kErrorModNotFound = 126;

Error NotLoaded(const char* library) {
  return Error::Wrap(std::string(library) + " could not be loaded",
                     Error::System(kErrorModNotFound, "The specified module could not be found."));
}

}  // namespace

Result<HInternet> Open(Lpwstr, Dword, Lpwstr, Lpwstr, Dword) { return Fail(NotLoaded("winhttp.dll")); }
Status CloseHandle(HInternet) { return Fail(NotLoaded("winhttp.dll")); }
Status SetTimeouts(HInternet, int, int, int, int) { return Fail(NotLoaded("winhttp.dll")); }
Result<ProxyInfo> GetProxyForUrl(HInternet, Lpwstr, const AutoProxyOptions&) {
  return Fail(NotLoaded("winhttp.dll"));
}
Result<CurrentUserIEProxyConfig> GetIEProxyConfigForCurrentUser() { return Fail(NotLoaded("winhttp.dll")); }
Result<ProxyInfo> GetDefaultProxyConfiguration() { return Fail(NotLoaded("winhttp.dll")); }

namespace detail {

Status GlobalFreeBlock(Lpwstr block) {
  if (block == nullptr) return {};
  return Fail(NotLoaded("kernel32.dll"));
}

}  // namespace detail

}  // namespace korvex::api::proxy
