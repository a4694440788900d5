// The portable part of the transport: which proxy the environment names.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

#include "net/http_transport.h"
#include "base/environment.h"
#include "base/strings.h"
#include "net/ip_address.h"
#include "net/proxy_bypass.h"
#include "net/url.h"

namespace korvex::net {
namespace {

// The first of the names that is set and not empty.
std::string FirstSet(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = GetEnv(name); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

std::string ProxyFromEnvironment(const std::string& url) {
  auto parsed = Url::Parse(url);
  if (!parsed) return {};
  const std::string scheme = AsciiLower(parsed->scheme);
  std::string proxy;
  if (scheme == "https") {
    proxy = FirstSet({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    proxy = FirstSet({"HTTP_PROXY", "http_proxy"});
  }
  if (proxy.empty() || IsLoopbackHost(AsciiLower(parsed->host))) return {};
  // As written: a bypass entry's port compares as text.
  const std::string port = parsed->port.empty() ? std::to_string(DefaultPort(scheme)) : parsed->port;
  for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
    const std::string list = GetEnv(name).value_or("");
    if (!list.empty() && BypassListCovers(list, ",", parsed->host, port)) return {};
  }
  return proxy;
}

}  // namespace korvex::net
