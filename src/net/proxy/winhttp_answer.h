// The platform-independent half of the Windows discovery: reading WinHTTP's
// proxy and bypass list texts into proxies, and picking the answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/proxy/discovery.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

namespace korvex::api::proxy {

// Source tags of the WinHTTP sources.
inline constexpr std::string_view kSrcAutoDetect = "WinHTTP:AutoDetect";
inline constexpr std::string_view kSrcAutoConfigUrl = "WinHTTP:AutoConfigUrl";
inline constexpr std::string_view kSrcNamedProxy = "WinHTTP:NamedProxy";
inline constexpr std::string_view kSrcWinHttpDefault = "WinHTTP:WinHttpDefault";

// One source's answer: a list (final, even empty: connect directly),
// notFoundError (ask the next source) or another error (logged, next source).
using ProxyList = std::vector<ProxyPtr>;

// The addresses of a ";"-separated proxy list that apply to the protocol, in
// order: "scheme=address" entries whose trimmed scheme equals the protocol
// exactly (case counts) and entries without "=", all untrimmed.
[[nodiscard]] std::vector<std::string> parseLpszProxy(std::string_view protocol, std::string_view text);

// True when the ";"-separated bypass list is non-empty and matches the target.
[[nodiscard]] bool isLpszProxyBypass(const provider& base, const Url& target, const char16_t* bypass);

// A WinHTTP answer as a source answer: bypassed target -> empty list; no
// address for the protocol -> notFoundError; otherwise the proxies of the
// addresses that parse (the others skipped, with a warning when unparsable).
[[nodiscard]] Result<ProxyList> parseProxyInfo(const provider& base, std::string_view src, std::string_view protocol,
                                               const Url& target, const char16_t* proxyList,
                                               const char16_t* bypassList);

// The proxy a list answers with: its last element; nullptr when empty.
[[nodiscard]] ProxyPtr lastProxy(const ProxyList& list);

}  // namespace korvex::api::proxy
