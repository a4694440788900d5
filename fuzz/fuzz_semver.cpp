// Version precedence on three texts (cut at line feeds): a total preorder,
// so reflexive, antisymmetric and transitive, with invalid texts lowest.
// The texts are versions without the rules' "v" ("1.2.3").
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "release/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto compare = [](const std::string& x, const std::string& y) {
    const auto order = release::Version::Parse(x) <=> release::Version::Parse(y);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  };
  const auto pieces = fuzz::Split(fuzz::AsText(data, size), '\n', 3);
  const std::string a(pieces[0]), b(pieces[1]), c(pieces[2]);

  KORVEX_FUZZ_CHECK(compare(a, a) == 0, "not reflexive: \"%s\"", fuzz::Printable(a).c_str());
  const int ab = compare(a, b);
  const int bc = compare(b, c);
  const int ac = compare(a, c);
  KORVEX_FUZZ_CHECK(ab >= -1 && ab <= 1, "out of range: %d", ab);
  KORVEX_FUZZ_CHECK(ab == -compare(b, a), "not antisymmetric: \"%s\" \"%s\"", fuzz::Printable(a).c_str(),
                    fuzz::Printable(b).c_str());
  if (ab <= 0 && bc <= 0) {
    KORVEX_FUZZ_CHECK(ac <= 0, "not transitive: \"%s\" \"%s\" \"%s\"", fuzz::Printable(a).c_str(),
                      fuzz::Printable(b).c_str(), fuzz::Printable(c).c_str());
    if (ab < 0 || bc < 0) KORVEX_FUZZ_CHECK(ac < 0, "not strictly transitive");
  }

  const bool a_valid = release::Version::Parse(a).valid();
  const bool b_valid = release::Version::Parse(b).valid();
  if (a_valid != b_valid) KORVEX_FUZZ_CHECK(ab == (a_valid ? 1 : -1), "an invalid text is not lowest");
  if (!a_valid && !b_valid) KORVEX_FUZZ_CHECK(ab == 0, "two invalid texts differ");

  // The build part never counts.
  if (const std::string built = a + "+build.7"; a.find('+') == std::string::npos && release::Version::Parse(built).valid()) {
    KORVEX_FUZZ_CHECK(a_valid && compare(a, built) == 0, "a build part counted: \"%s\"",
                      fuzz::Printable(a).c_str());
  }
  return 0;
}
