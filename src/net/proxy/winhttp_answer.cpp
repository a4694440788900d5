#include "net/proxy/winhttp_answer.h"

#include "base/strings.h"
#include "log/logger.h"
#include "net/proxy/contract_texts.h"
#include "net/proxy/discovery.h"
#include "net/proxy/url_parts.h"

namespace korvex::proxy {

std::vector<std::string> AddressesForProtocol(std::string_view protocol, std::string_view list) {
  std::vector<std::string> addresses;
  if (TrimSpace(list).empty()) return addresses;
  // Empty pieces are kept: they reach Proxy::Make, which turns them away.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = list.find(';', start);
    const std::string_view piece =
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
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

Result<ProxyList> ReadWinHttpAnswer(std::string_view source, std::string_view protocol, const net::Url& target,
                                    std::string_view proxy_list, std::string_view bypass_list) {
  // A bypassed target goes direct, whatever a later source would say.
  if (!bypass_list.empty() && IsBypassed(target, bypass_list, ";")) return ProxyList{};
  const std::vector<std::string> addresses = AddressesForProtocol(protocol, proxy_list);
  if (addresses.empty()) return Fail(NotFoundError());
  ProxyList proxies;
  for (const std::string& address : addresses) {
    auto url = ParseUrl(address, "");
    if (!url) {
      LogWarning(FillIn(contract::kAddressUnparsable, {MaskCredentials(address)}));
      continue;
    }
    auto made = Proxy::Make(*url, source);
    if (made) proxies.push_back(std::move(*made));
  }
  return proxies;
}

std::optional<Proxy> LastProxy(const ProxyList& list) {
  if (list.empty()) return std::nullopt;
  return list.back();
}

}  // namespace korvex::proxy
