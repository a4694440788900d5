#include "net/proxy/winhttp_answer.h"
#include "base/strings.h"

#include "log/logger.h"
#include "net/proxy/url_parts.h"
#include "net/proxy/winhttp_records.h"

namespace korvex::api::proxy {
std::vector<std::string> parseLpszProxy(std::string_view protocol, std::string_view text) {
  std::vector<std::string> addresses;
  if (TrimSpace(text).empty()) return addresses;
  // Empty pieces are kept: they reach NewProxy, which turns them away.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(';', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      addresses.emplace_back(piece);
    } else if (TrimSpace(piece.substr(0, eq)) == protocol) {
      addresses.emplace_back(piece.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return addresses;
}

bool isLpszProxyBypass(const provider& base, const Url& target, const char16_t* bypass) {
  const std::string list = LpwstrToString(bypass);
  return !list.empty() && base.isProxyBypass(target, list, ";");
}

Result<ProxyList> parseProxyInfo(const provider& base, std::string_view src, std::string_view protocol,
                                 const Url& target, const char16_t* proxyList, const char16_t* bypassList) {
  // A bypassed target goes direct, whatever a later source would say.
  if (isLpszProxyBypass(base, target, bypassList)) return ProxyList{};
  const std::vector<std::string> addresses = parseLpszProxy(protocol, LpwstrToString(proxyList));
  if (addresses.empty()) return Fail(notFoundError());
  ProxyList proxies;
  for (const std::string& address : addresses) {
    auto url = ParseURL(address, "");
    if (!url) {
      LogWarning("Failed to parse proxy URL\"" + MaskCredentials(address) + "\"");
      continue;
    }
    auto made = NewProxy(&*url, src);
    if (made) proxies.push_back(std::move(*made));
  }
  return proxies;
}

ProxyPtr lastProxy(const ProxyList& list) { return list.empty() ? nullptr : list.back(); }

}  // namespace korvex::api::proxy
