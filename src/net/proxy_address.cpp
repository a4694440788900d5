#include "net/proxy_address.h"

#include <algorithm>

#include "base/strings.h"
#include "net/url.h"

namespace korvex::net {
namespace {

constexpr std::size_t kMaxHostLength = 255;

std::string Shown(std::string_view text) { return Quote(MaskUserinfo(text)); }

}  // namespace

std::string ProxyAddress::Origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

Result<ProxyAddress> ParseProxyAddress(std::string_view text) {
  text = TrimSpace(text);
  std::string full(text);
  if (full.starts_with("//")) {
    full = "http:" + full;
  } else if (full.find("://") == std::string::npos) {
    full = "http://" + full;
  }
  auto url = Url::Parse(full);
  if (!url) return Fail(Error::Wrap("invalid proxy address", url.error()));
  const auto invalid = [&](std::string_view why) {
    return Fail("invalid proxy address " + Shown(text) + ": " + std::string(why));
  };
  if (url->host.empty()) return invalid("no host");
  // No host name is longer, so nothing can resolve it; the text is not shown,
  // as a stored setting that decrypts to garbage may be anything at all.
  if (url->host.size() > kMaxHostLength) {
    return Fail("invalid proxy address: its host of " + std::to_string(url->host.size()) +
                " bytes is longer than any host name (" + std::to_string(kMaxHostLength) + ")");
  }
  if (!url->opaque.empty() || (!url->path.empty() && url->path != "/") || !url->query.empty() || url->force_query ||
      !url->fragment.empty()) {
    return invalid("a proxy address is a host and a port, nothing after them");
  }
  ProxyAddress address;
  address.scheme = url->scheme;
  address.host = url->host;
  const auto port = url->PortNumber();
  if (url->port.empty() && port == 0) {
    return invalid("no port, and the scheme " + Quote(address.scheme) + " has no default");
  }
  if (!port || *port == 0) return invalid("port " + url->port + " out of range");
  address.port = *port;
  address.has_user = url->has_user;
  address.username = std::move(url->username);
  address.password = std::move(url->password);
  return address;
}

Result<ProxyAddress> ParseUsableProxyAddress(std::string_view text) {
  auto address = ParseProxyAddress(text);
  if (!address) return address;
  const auto supported = SupportedProxySchemes();
  if (std::ranges::find(supported, address->scheme) == supported.end()) {
    std::string list;
    for (std::string_view scheme : supported) list += (list.empty() ? "" : ", ") + std::string(scheme) + "://";
    return Fail("proxy " + Shown(TrimSpace(text)) + ": the scheme " + Quote(address->scheme) +
                " is not supported here; this build reaches proxies of " + list);
  }
  return address;
}

}  // namespace korvex::net
