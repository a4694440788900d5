// WinHTTP's proxy list text for a protocol: PROTOCOL \n LIST.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "net/proxy/winhttp_answer.h"

// Asks for one protocol's addresses and checks that each is a piece of the list and that there are
// no more of them than entries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto pieces = fuzz::Split(fuzz::AsText(data, size), '\n', 2);
  const std::string_view protocol = pieces[0], list = pieces[1];
  const auto addresses = proxy::AddressesForProtocol(protocol, list);

  // "a;b;" counts as three entries, the empty last one included, and an empty list as one, so this
  // is an upper limit.
  std::size_t entries = 1;
  for (char c : list) entries += c == ';' ? 1 : 0;
  KORVEX_FUZZ_CHECK(addresses.size() <= entries, "%zu addresses from %zu entries", addresses.size(), entries);
  for (const std::string& address : addresses) {
    KORVEX_FUZZ_CHECK(address.find(';') == std::string::npos && list.find(address) != std::string_view::npos,
                      "\"%s\" is not a piece of the list", fuzz::Printable(address).c_str());
  }
  // A single entry without "=" applies to every protocol, untouched.
  if (list.find_first_of(";=") == std::string_view::npos && list.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos) {
    // Blanks around the address are kept as well: " p:80 " must come back with both spaces. A list
    // of blanks alone is not checked here.
    KORVEX_FUZZ_CHECK(addresses.size() == 1 && addresses[0] == list, "a plain address was changed");
  }
  return 0;
}
