#include "net/proxy/url_parts.h"

#include <cstddef>

#include "base/strings.h"

namespace korvex::api::proxy {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string prefixScheme(std::string_view text, std::string_view scheme) {
  if (text.starts_with("//")) {
    return scheme.empty() ? std::string(text) : std::string(scheme) + ":" + std::string(text);
  }
  if (text.find("://") != std::string_view::npos) return std::string(text);
  std::string out = "//" + std::string(text);
  return scheme.empty() ? out : std::string(scheme) + ":" + out;
}

Result<Url> ParseURL(std::string_view text, std::string_view defaultScheme) {
  return Url::Parse(prefixScheme(TrimSpace(text), defaultScheme));
}

Url ParseTargetURL(std::string_view text, std::string_view defaultScheme) {
  auto parsed = ParseURL(text, defaultScheme);
  if (!parsed) {
    Url star;
    star.host = "*";
    return star;
  }
  Url target;
  target.scheme = std::move(parsed->scheme);
  target.host = parsed->host.empty() ? "*" : std::move(parsed->host);
  target.port = std::move(parsed->port);
  return target;
}

Error UrlError(std::string_view op, std::string_view url, Error cause) {
  return Error::Wrap(std::string(op) + " " + Quote(url), std::move(cause));
}

Result<HostPort> SplitHostPort(const Url* url) {
  if (url == nullptr) return Fail(UrlError("SplitHostPort", "nil", Error("nil URL")));
  // The record keeps host and port apart; together they are the host text.
  const std::string stored = url->port.empty() ? url->host : url->host + ":" + url->port;
  const std::string_view text = TrimSpace(stored);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(']', colon) != std::string_view::npos) {
    return HostPort{std::string(text), 0};
  }
  const std::string_view digits = text.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : digits) {
    if (!IsDigit(c)) {
      return Fail(UrlError("SplitHostPort", stored, Error("port " + Quote(digits) + " is not a number")));
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) {
      return Fail(UrlError("SplitHostPort", stored, Error("port " + Quote(digits) + " is above 65535")));
    }
  }
  return HostPort{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::string MaskCredentials(std::string_view address) { return MaskUserinfo(address); }

}  // namespace korvex::api::proxy
