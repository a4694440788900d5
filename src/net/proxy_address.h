// The one reading of a proxy address, for both transports and for the
// stored setting: what Windows and the environment report ("proxy:8080",
// "//proxy:8080", with or without "user:password@") is an HTTP proxy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::net {

struct ProxyAddress {
  std::string scheme;  // lower case: "http", "https", "socks5", ...
  std::string host;    // an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // never 0: the explicit port or the scheme's default
  bool has_user = false;
  std::string username;  // decoded
  std::string password;  // decoded

  // "scheme://host:port": no credentials, safe to show.
  [[nodiscard]] std::string Origin() const;
};

// Reads a proxy address. Surrounding blanks are ignored; text without "://"
// (or beginning with "//") is an http:// address. It must have a host, may
// have a port (else 80 for http, 443 for https, 1080 for the socks schemes)
// and nothing but "/" after the host; a host longer than 255 bytes is no
// host name. Errors never show the user information.
[[nodiscard]] Result<ProxyAddress> ParseProxyAddress(std::string_view text);

// The proxy schemes this build's transport speaks (lower case).
[[nodiscard]] std::span<const std::string_view> SupportedProxySchemes();

// ParseProxyAddress, then an error unless its scheme is one of
// SupportedProxySchemes. The error names the scheme and shows the address
// masked.
[[nodiscard]] Result<ProxyAddress> ParseUsableProxyAddress(std::string_view text);

}  // namespace korvex::net
