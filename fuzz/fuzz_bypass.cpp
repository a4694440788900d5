// The bypass list matcher: HOST \n LIST \n SEPARATOR. Must answer in time
// (libFuzzer's -timeout catches patterns that backtrack).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "net/host_pattern.h"
#include "net/proxy/discovery.h"
#include "net/proxy_bypass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  using namespace korvex::proxy;
  const auto pieces = fuzz::Split(fuzz::AsText(data, size), '\n', 3);
  const std::string_view host = pieces[0], list = pieces[1], separator = pieces[2];

  net::Url target;
  target.scheme = "https";
  target.host = std::string(host);
  (void)IsBypassed(target, list, separator);
  (void)IsBypassed(target, list, ",");
  (void)net::MatchPattern(list, host);
  (void)net::BypassListCovers(list, separator, host, "443");

  // Plain names: a name is matched by itself, and "*" matches every name
  // without a backslash. Printable ASCII only (a pattern that is not UTF-8
  // is malformed), and only hosts SplitHostPort leaves alone: no blanks
  // around, no port; no "/" or "<" (networks and "<local>" are no names).
  bool plain = !host.empty() && host.find_first_of("*?[\\:, /<") == std::string_view::npos;
  for (unsigned char c : host) plain = plain && c > 0x20 && c < 0x7f;
  if (plain) {
    KORVEX_FUZZ_CHECK(net::MatchPattern(host, host) == std::optional<bool>(true), "\"%s\" does not match itself",
                      fuzz::Printable(host).c_str());
    KORVEX_FUZZ_CHECK(IsBypassed(target, host, ","), "\"%s\" is not bypassed by itself",
                      fuzz::Printable(host).c_str());
    KORVEX_FUZZ_CHECK(IsBypassed(target, "*", ","), "\"%s\" is not bypassed by *",
                      fuzz::Printable(host).c_str());
  }
  return 0;
}
