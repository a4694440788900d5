// IP addresses in their text forms, and the loopback test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvex::net {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

// Dotted decimal, four fields of 0..255 without leading zeros.
[[nodiscard]] std::optional<Ipv4Address> ParseIpv4(std::string_view text);
// The standard text form: groups of 1 to 4 hex digits, at most one "::",
// optionally ending in a dotted IPv4 address. No zone, no brackets.
[[nodiscard]] std::optional<Ipv6Address> ParseIpv6(std::string_view text);

// localhost (exact letter case), 127.0.0.0/8, ::1, and 127.0.0.0/8 written as
// an IPv4-mapped IPv6 address; brackets and surrounding blanks allowed.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

}  // namespace korvex::net
