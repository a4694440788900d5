// Lists of hosts that are reached without a proxy: the NO_PROXY variables and
// the bypass lists that Windows reports. One grammar serves them all, so that
// the transport's environment fallback and proxy discovery read a list alike.
#pragma once

#include <string_view>

namespace korvex::net {

// True when an entry of the list names the host. Entries are split at the
// separator ("," for NO_PROXY, ";" for Windows lists), trimmed, and empty
// ones skipped; each is, in this order of tests:
//   "*"                 every host;
//   "<local>"           a loopback host (localhost, 127.0.0.0/8, ::1);
//   ADDRESS/BITS        an IPv4 or IPv6 network ("10.0.0.0/8", "fd00::/8");
//   ENTRY:PORT          ENTRY, only for that port ("[v6]:PORT" for IPv6);
//   an IP address       that address, whatever its spelling ("::1", "[::1]");
//   a name pattern      matched without regard to ASCII letter case as a
//                       file-name pattern (MatchPattern): "example.com" names
//                       the host and every name below it, ".example.com" and
//                       "*.example.com" only the names below, "10.0.0.*"
//                       matching addresses.
// A host and a name entry compare without one trailing dot, the absolute
// form DNS allows ("example.com." is "example.com").
// A malformed name pattern ends the check with false: later entries are not
// looked at. `host` is a URL's host (an IPv6 literal with or without
// brackets), `port` the destination port in decimal (the explicit one or the
// scheme's default; empty when unknown, which no ENTRY:PORT matches).
[[nodiscard]] bool BypassListCovers(std::string_view list, std::string_view separator, std::string_view host,
                                    std::string_view port);

}  // namespace korvex::net
