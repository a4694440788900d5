// URL helpers shared by the proxy providers, and the one rule for showing a
// proxy address without its credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ip_address.h"
#include "net/url.h"

namespace korvex::proxy {

// The text trimmed of surrounding white space, run through PrefixScheme with
// default_scheme and parsed. Parse failures come back as the parser gives them.
[[nodiscard]] Result<net::Url> ParseUrl(std::string_view text, std::string_view default_scheme);

// Gives text without a scheme the "//" that makes its start an authority:
//   "//h:1", "http"      -> "http://h:1"
//   "x://h:1", anything  -> unchanged
//   "h:1", ""            -> "//h:1";   "h:1", "https" -> "https://h:1"
[[nodiscard]] std::string PrefixScheme(std::string_view text, std::string_view scheme);

// The address a request goes to, cut down to scheme and host (with port).
// Never fails: text that does not parse gives a record with the host "*"
// alone, and an empty host becomes "*".
[[nodiscard]] net::Url ParseTargetUrl(std::string_view text, std::string_view default_scheme);

struct HostPort {
  std::string host;        // without the port; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // 0 when the host carries none
};

// The URL's host and port. A port that is not a decimal number of at most
// 16 bits fails with a URL error:
//   SplitHostPort "h:70000": port "70000" is above 65535
[[nodiscard]] Result<HostPort> SplitHostPort(const net::Url& url);

// "OP \"URL\": cause", keeping the cause reachable as the inner error.
[[nodiscard]] Error UrlError(std::string_view op, std::string_view url, Error cause);

// The one rule for logging a proxy address: net::MaskUserinfo of net/url.h.
//   "http://u:p@h:1" -> "http://<username>:<password>@h:1"
[[nodiscard]] std::string MaskCredentials(std::string_view address);

}  // namespace korvex::proxy
