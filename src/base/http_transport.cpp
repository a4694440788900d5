// The portable part of the transport: which proxy the environment names.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/http_transport.h"
#include "base/url.h"

namespace korvex::http {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so the unsigned char parameter keeps
  // bytes above 0x7f from arriving negative.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first of the names that is set and not empty.
std::string FirstSet(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = GetEnv(name); value && !value->empty()) return *value;
  }
  return {};
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 255) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    address = (address << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  auto ipv4 = ParseIpv4(host);
  return ipv4 && (*ipv4 >> 24) == 127;
}

// One NO_PROXY entry against the host (lower case, no brackets) and port.
bool Covers(std::string_view entry, std::string_view host, std::string_view port) {
  if (entry == "*") return true;
  // "a.b.c.d/n": an IPv4 network.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto network = ParseIpv4(entry.substr(0, slash));
    auto address = ParseIpv4(host);
    unsigned bits = 0;
    const std::string_view bits_text = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    // A malformed network, or a host that is not an IPv4 address, ends the match here instead of
    // falling through to the name rules.
    if (!network || !address || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits > 32) {
      return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask separately; /8 shifts
    // by 24 and gives 0xFF000000.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  // A trailing ":port" narrows the entry to that port; "[v6]:port" too.
  std::string_view entry_host = entry;
  // Without brackets, a port is split off only when the entry has a single colon, so a bare IPv6
  // address such as "fe80::1" stays whole.
  if (auto colon = entry.rfind(':'); colon != std::string_view::npos &&
                                      (entry.front() == '[' ? entry[colon - 1] == ']'
                                                            : entry.find(':') == colon)) {
    if (entry.substr(colon + 1) != port) return false;
    entry_host = entry.substr(0, colon);
  }
  if (entry_host.size() > 1 && entry_host.front() == '[' && entry_host.back() == ']') {
    entry_host = entry_host.substr(1, entry_host.size() - 2);
  }
  // ".example.com" and "example.com" therefore mean the same: the domain itself and its
  // subdomains.
  if (entry_host.starts_with('.')) entry_host.remove_prefix(1);
  if (entry_host.empty()) return false;
  if (host == entry_host) return true;
  // The dot check keeps "badexample.com" from matching "example.com", and the strict size test
  // keeps the index from wrapping below zero.
  return host.size() > entry_host.size() && host.ends_with(entry_host) &&
         host[host.size() - entry_host.size() - 1] == '.';
}

}  // namespace

// Returns an empty string when the URL does not parse, no proxy is set for its scheme, the host is
// loopback or a NO_PROXY entry covers it.
std::string ProxyFromEnvironment(const std::string& url) {
  auto parsed = Url::Parse(url);
  if (!parsed) return {};
  const std::string scheme = Lower(parsed->scheme);
  std::string proxy;
  if (scheme == "https") {
    proxy = FirstSet({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    proxy = FirstSet({"HTTP_PROXY", "http_proxy"});
  }
  if (proxy.empty()) return {};

  std::string host = Lower(parsed->host);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (IsLoopback(host)) return {};
  std::string port = parsed->port;
  // Filling in the default port lets an entry such as "example.com:443" cover an https URL that
  // names no port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";

  // Lowered once because Covers compares exactly. The views taken below point into this string, so
  // it must outlive the loop.
  const std::string no_proxy = Lower(FirstSet({"NO_PROXY", "no_proxy"}));
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && Covers(entry, host, port)) return {};
  }

  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace korvex::http
