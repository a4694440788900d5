// The portable half of the Windows discovery: reading WinHTTP's proxy and
// bypass list texts into proxies, and picking the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

namespace korvex::proxy {

// One source's answer: a list (final, even empty: connect directly),
// NotFoundError (ask the next source) or another error (logged, next source).
using ProxyList = std::vector<Proxy>;

// The addresses of a ";"-separated proxy list that apply to the protocol, in
// order: "scheme=address" entries whose trimmed scheme equals the protocol
// exactly (case counts) and entries without "=", all untrimmed.
[[nodiscard]] std::vector<std::string> AddressesForProtocol(std::string_view protocol, std::string_view list);

// A WinHTTP answer (its proxy list and ";"-separated bypass list, as text)
// as a source answer: bypassed target -> empty list; no address for the
// protocol -> NotFoundError; otherwise the proxies of the addresses that
// parse (the others skipped, with a warning when unparsable).
[[nodiscard]] Result<ProxyList> ReadWinHttpAnswer(std::string_view source, std::string_view protocol,
                                                  const net::Url& target, std::string_view proxy_list,
                                                  std::string_view bypass_list);

// The proxy a list answers with: its last element; none when empty.
[[nodiscard]] std::optional<Proxy> LastProxy(const ProxyList& list);

}  // namespace korvex::proxy
