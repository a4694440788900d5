// Version precedence on three texts (cut at line feeds): a total preorder,
// so reflexive, antisymmetric and transitive, with invalid texts lowest.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "agent/semver.h"

// Compares three texts pairwise and checks the signs against each other, then against
// IsValidVersion, and lastly compares the first text with itself plus a build suffix.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  using agent::CompareVersions;
  const auto pieces = fuzz::Split(fuzz::AsText(data, size), '\n', 3);
  const std::string a(pieces[0]), b(pieces[1]), c(pieces[2]);

  KORVEX_FUZZ_CHECK(CompareVersions(a, a) == 0, "not reflexive: \"%s\"", fuzz::Printable(a).c_str());
  const int ab = CompareVersions(a, b);
  const int bc = CompareVersions(b, c);
  const int ac = CompareVersions(a, c);
  KORVEX_FUZZ_CHECK(ab >= -1 && ab <= 1, "out of range: %d", ab);
  KORVEX_FUZZ_CHECK(ab == -CompareVersions(b, a), "not antisymmetric: \"%s\" \"%s\"", fuzz::Printable(a).c_str(),
                    fuzz::Printable(b).c_str());
  if (ab <= 0 && bc <= 0) {
    KORVEX_FUZZ_CHECK(ac <= 0, "not transitive: \"%s\" \"%s\" \"%s\"", fuzz::Printable(a).c_str(),
                      fuzz::Printable(b).c_str(), fuzz::Printable(c).c_str());
    // One strict step makes the whole strict: a equal to b and b below c must give a below c, so
    // equal versions rank alike against a third.
    if (ab < 0 || bc < 0) KORVEX_FUZZ_CHECK(ac < 0, "not strictly transitive");
  }

  const bool a_valid = agent::IsValidVersion(a);
  const bool b_valid = agent::IsValidVersion(b);
  if (a_valid != b_valid) KORVEX_FUZZ_CHECK(ab == (a_valid ? 1 : -1), "an invalid text is not lowest");
  if (!a_valid && !b_valid) KORVEX_FUZZ_CHECK(ab == 0, "two invalid texts differ");

  // The build part never counts.
  if (const std::string built = a + "+build.7"; a.find('+') == std::string::npos && agent::IsValidVersion(built)) {
    // A text that already has a "+" is skipped, since the suffix would then join its build part
    // instead of starting one. If "1.2.0+build.7" is valid, "1.2.0" must be valid too and compare
    // equal.
    KORVEX_FUZZ_CHECK(a_valid && CompareVersions(a, built) == 0, "a build part counted: \"%s\"",
                      fuzz::Printable(a).c_str());
  }
  return 0;
}
