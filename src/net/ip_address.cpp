#include "net/ip_address.h"
#include "base/strings.h"

#include <cstddef>

namespace korvex::net {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Ipv4Address> ParseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && IsDigit(text[n])) value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<Ipv6Address> ParseIpv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;
  std::optional<std::size_t> ellipsis;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    // A dotted IPv4 tail fills the last four bytes.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 5 && HexDigitValue(text[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexDigitValue(text[n++]));
    }
    if (n < text.size() && text[n] == '.') {
      if (filled + 4 > 16) return std::nullopt;
      auto v4 = ParseIpv4(text);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[filled++] = b;
      text = {};
      break;
    }
    if (n == 0 || n > 4 || filled + 2 > 16) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xff);
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  if (ellipsis) {
    if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
    const std::size_t tail = filled - *ellipsis;
    for (std::size_t i = 0; i < tail; ++i) out[15 - i] = out[filled - 1 - i];
    for (std::size_t i = *ellipsis; i < 16 - tail; ++i) out[i] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  host = TrimSpace(host);
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = ParseIpv4(host)) return (*v4)[0] == 127;
  auto v6 = ParseIpv6(host);
  if (!v6) return false;
  static constexpr Ipv6Address kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (*v6 == kLoopback) return true;
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (std::size_t i = 0; i < kMapped.size(); ++i) {
    if ((*v6)[i] != kMapped[i]) return false;
  }
  return (*v6)[12] == 127;
}

}  // namespace korvex::net
