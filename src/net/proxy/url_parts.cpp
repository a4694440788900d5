#include "net/proxy/url_parts.h"

#include <cstddef>
#include <expected>

#include "base/strings.h"

namespace korvex::proxy {

std::string PrefixScheme(std::string_view text, std::string_view scheme) {
  if (text.starts_with("//")) {
    return scheme.empty() ? std::string(text) : std::string(scheme) + ":" + std::string(text);
  }
  if (text.find("://") != std::string_view::npos) return std::string(text);
  std::string out = "//" + std::string(text);
  return scheme.empty() ? out : std::string(scheme) + ":" + out;
}

Result<net::Url> ParseUrl(std::string_view text, std::string_view default_scheme) {
  return net::Url::Parse(PrefixScheme(TrimSpace(text), default_scheme));
}

net::Url ParseTargetUrl(std::string_view text, std::string_view default_scheme) {
  auto parsed = ParseUrl(text, default_scheme);
  if (!parsed) {
    net::Url star;
    star.host = "*";
    return star;
  }
  net::Url target;
  target.scheme = std::move(parsed->scheme);
  target.host = parsed->host.empty() ? "*" : std::move(parsed->host);
  target.port = std::move(parsed->port);
  return target;
}

Error UrlError(std::string_view op, std::string_view url, Error cause) {
  return Error::Wrap(std::string(op) + " " + Quote(url), std::move(cause));
}

Result<HostPort> SplitHostPort(const net::Url& url) {
  // The record keeps host and port apart; together they are the host text.
  const std::string stored = url.port.empty() ? url.host : url.host + ":" + url.port;
  const std::string_view text = TrimSpace(stored);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(']', colon) != std::string_view::npos) {
    return HostPort{std::string(text), 0};
  }
  const std::string_view digits = text.substr(colon + 1);
  // "host:" carries no port.
  const auto port = digits.empty() ? std::expected<std::uint16_t, net::PortFault>(0) : net::ParsePort(digits);
  if (!port) {
    const char* why = port.error() == net::PortFault::kOutOfRange ? " is above 65535" : " is not a number";
    return Fail(UrlError("SplitHostPort", stored, Error("port " + Quote(digits) + why)));
  }
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::string MaskCredentials(std::string_view address) { return net::MaskUserinfo(address); }

}  // namespace korvex::proxy
