#include "release/version.h"

#include <gtest/gtest.h>

namespace korvex::release {
namespace {

TEST(Version, Precedence) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } kCases[] = {
      {"1.2.3", "1.2.4", -1},
      {"1.10.0", "1.9.0", 1},  // numbers, not text
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3+5", "1.2.3", 0},  // build never counts
      {"1.2.3-rc.1+a", "1.2.3-rc.1+b", 0},
      {"1.2", "1.2.0", 0},
      {"1", "1.0.0", 0},
      {"2", "1.99.99", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},  // a prefix is lower
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // digits below letters
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers as numbers
      {"1.0.0-rc.1", "1.0.0-RC.1", 1},  // ASCII: capitals first
      {"12345678901234567890.0.0", "9.0.0", 1},  // beyond 64 bits
      // Invalid texts: lower than valid ones, equal to each other.
      {"1.2.3\r", "1.2.3", -1},
      {"v1.2.3", "1.0.0", -1},
      {"", "0.0.0", -1},
      {"garbage", "1.2.3\r", 0},
      {"1.2-rc.1", "0.0.1", -1},  // pre-release needs three numbers
      {"01.2.3", "0.0.1", -1},
      {"1.2.3-01", "0.0.1", -1},
      {"1.2.3-", "0.0.1", -1},
      {"1.2.3-a..b", "0.0.1", -1},
      {"1.2.3+", "0.0.1", -1},
      {"1.2.3+a_b", "0.0.1", -1},
      {"1.2.", "0.0.1", -1},
      {"1.2.3.4", "0.0.1", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Version a = Version::Parse(c.a);
    const Version b = Version::Parse(c.b);
    EXPECT_EQ(a <=> b, c.order <=> 0);
    EXPECT_EQ(b <=> a, 0 <=> c.order);
    EXPECT_EQ(a == b, c.order == 0);
  }
  EXPECT_TRUE(Version::Parse("1.2.3-rc.1+build.007").valid());
  EXPECT_EQ(Version::Parse("1.2+x").text(), "1.2+x");
}

}  // namespace
}  // namespace korvex::release
