/*
 * Decides whether a host is on a list of hosts to reach without a proxy. BypassListCovers cuts the
 * list into entries and hands them in turn to Covers, which finds out what kind of entry it has
 * and compares it as a network, an address or a name pattern. The first match or the first
 * malformed pattern settles the answer, so the order of entries matters.
 */
#include "net/proxy_bypass.h"
#include "base/strings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/host_pattern.h"
#include "net/ip_address.h"

namespace korvex::net {
namespace {

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "example.com." is the absolute spelling of "example.com": one trailing
// dot names the same host, in a URL and in a list entry alike.
std::string_view WithoutTrailingDot(std::string_view name) {
  // The size test leaves a lone "." as it is. "example.com.." loses one dot and so still differs
  // from "example.com".
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The variant remembers the family, so an IPv4 and an IPv6 address never compare equal. Comparing
// parsed addresses makes "0:0::1" and "::1" the same.
std::optional<IpAddress> ParseIp(std::string_view text) {
  text = Unbracket(text);
  if (auto v4 = ParseIpv4(text)) return IpAddress(*v4);
  if (auto v6 = ParseIpv6(text)) return IpAddress(*v6);
  return std::nullopt;
}

// "ADDRESS/BITS" against the host's address; false for anything malformed.
bool InNetwork(std::string_view entry, const std::optional<IpAddress>& host) {
  const std::size_t slash = entry.find('/');
  const auto network = ParseIp(entry.substr(0, slash));
  const std::string_view bits_text = entry.substr(slash + 1);
  // Three digits are enough for the longest IPv6 prefix, 128, and keep the sum below from
  // overflowing.
  if (!network || !host || network->index() != host->index() || bits_text.empty() || bits_text.size() > 3) {
    return false;
  }
  std::size_t bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<std::size_t>(c - '0');
  }
  return std::visit(
      [&](const auto& net) {
        // The families were found equal above, so std::get cannot throw.
        const auto& address = std::get<std::decay_t<decltype(net)>>(*host);
        if (bits > net.size() * 8) return false;
        for (std::size_t i = 0; i < net.size(); ++i) {
          const std::size_t covered = bits > i * 8 ? std::min<std::size_t>(bits - i * 8, 8) : 0;
          const auto mask = static_cast<std::uint8_t>(covered == 0 ? 0 : 0xff << (8 - covered));
          if ((net[i] & mask) != (address[i] & mask)) return false;
        }
        return true;
      },
      *network);
}

// Splits a trailing ":PORT" off the entry: "name:80", "1.2.3.4:80",
// "[v6]:80". A bare IPv6 address keeps its colons.
std::pair<std::string_view, std::optional<std::string_view>> SplitPort(std::string_view entry) {
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, std::nullopt};
  const bool bracketed = entry.front() == '[' && colon > 0 && entry[colon - 1] == ']';
  // More than one colon without the bracket form means a bare IPv6 address: in "fd00::1" the last
  // "1" is no port.
  if (!bracketed && entry.find(':') != colon) return {entry, std::nullopt};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

enum class Verdict { kNo, kYes, kMalformed };

Verdict Covers(std::string_view entry, std::string_view host, std::string_view port) {
  if (entry == "*") return Verdict::kYes;
  if (entry == "<local>") return IsLoopbackHost(host) ? Verdict::kYes : Verdict::kNo;
  const auto host_ip = ParseIp(host);
  if (entry.find('/') != std::string_view::npos) return InNetwork(entry, host_ip) ? Verdict::kYes : Verdict::kNo;
  const auto [port_free, entry_port] = SplitPort(entry);
  if (entry_port && *entry_port != port) return Verdict::kNo;
  const std::string_view name = WithoutTrailingDot(port_free);
  // An address entry is settled here and never tried as a name pattern.
  if (const auto entry_ip = ParseIp(name)) return host_ip && *entry_ip == *host_ip ? Verdict::kYes : Verdict::kNo;
  const std::string pattern = AsciiLower(name);
  const std::string lower_host = AsciiLower(host);
  const auto direct = MatchPattern(pattern, lower_host);
  if (!direct) return Verdict::kMalformed;
  if (*direct) return Verdict::kYes;
  if (pattern.starts_with('*')) return Verdict::kNo;
  // Both "example.com" and ".example.com" become "*.example.com"; the dot in it keeps
  // "badexample.com" out.
  const auto below = MatchPattern((pattern.starts_with('.') ? "*" : "*.") + pattern, lower_host);
  if (!below) return Verdict::kMalformed;
  return *below ? Verdict::kYes : Verdict::kNo;
}

}  // namespace

bool BypassListCovers(std::string_view list, std::string_view separator, std::string_view host,
                      std::string_view port) {
  host = WithoutTrailingDot(TrimSpace(host));
  while (true) {
    // Searching for an empty separator would find it at 0 each time and never advance, so the
    // whole list is then one entry.
    const std::size_t cut = separator.empty() ? std::string_view::npos : list.find(separator);
    if (const std::string_view entry = TrimSpace(list.substr(0, cut)); !entry.empty()) {
      switch (Covers(entry, host, port)) {
        case Verdict::kYes: return true;
        case Verdict::kMalformed: return false;
        case Verdict::kNo: break;
      }
    }
    if (cut == std::string_view::npos) return false;
    list.remove_prefix(cut + separator.size());
  }
}

}  // namespace korvex::net
