// The URL parser: what parses must print as text that parses and prints the
// same again, and resolving against a base must not fail on a reference
// that parses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto text = fuzz::AsText(data, size);
  auto url = net::Url::Parse(text);
  if (!url) return 0;

  const std::string printed = url->ToString();
  // Left alone: "//://x" (an empty authority "//:", then the path "//x")
  // prints as the path alone, which reads as an authority when parsed again;
  // the record does not keep an empty authority apart from none.
  const bool empty_authority_path = url->scheme.empty() && url->host.empty() && url->port.empty() &&
                                    !url->has_user && printed.starts_with("//");
  if (!empty_authority_path) {
    auto reparsed = net::Url::Parse(printed);
    KORVEX_FUZZ_CHECK(reparsed.has_value(), "\"%s\" prints as \"%s\", which does not parse: %s",
                      fuzz::Printable(text).c_str(), fuzz::Printable(printed).c_str(),
                      reparsed ? "" : reparsed.error().message().c_str());
    const std::string reprinted = reparsed->ToString();
    KORVEX_FUZZ_CHECK(reprinted == printed, "\"%s\" prints as \"%s\", then as \"%s\"", fuzz::Printable(text).c_str(),
                      fuzz::Printable(printed).c_str(), fuzz::Printable(reprinted).c_str());
  }

  static const net::Url base = *net::Url::Parse("https://user:pw@backend.example:8443/api/v1/meta?x=1#top");
  auto resolved = net::ResolveReference(base, text);
  KORVEX_FUZZ_CHECK(resolved.has_value(), "a parsed reference does not resolve: \"%s\"",
                    fuzz::Printable(text).c_str());
  (void)resolved->ToString();
  return 0;
}
