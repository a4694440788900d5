#include "agent/semver.h"

#include <gtest/gtest.h>

namespace korvex::agent {
namespace {

TEST(CompareVersions, Precedence) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } kCases[] = {
      {"v1.2.3", "v1.2.4", -1},
      {"v1.10.0", "v1.9.0", 1},  // numbers, not text
      {"v1.2.3", "v1.2.3-rc.1", 1},
      {"v1.2.3-rc.1", "v1.2.3", -1},
      {"v1.2.3+5", "v1.2.3", 0},  // build never counts
      {"v1.2.3-rc.1+a", "v1.2.3-rc.1+b", 0},
      {"v1.2", "v1.2.0", 0},
      {"v1", "v1.0.0", 0},
      {"v2", "v1.99.99", 1},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},  // a prefix is lower
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},  // digits below letters
      {"v1.0.0-alpha.beta", "v1.0.0-beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},  // numeric identifiers as numbers
      {"v1.0.0-rc.1", "v1.0.0-RC.1", 1},  // ASCII: capitals first
      {"v12345678901234567890.0.0", "v9.0.0", 1},  // beyond 64 bits
      // Invalid texts: lower than valid ones, equal to each other.
      {"v1.2.3\r", "v1.2.3", -1},
      {"vv1.2.3", "v1.0.0", -1},
      {"v", "v0.0.0", -1},
      {"vgarbage", "v1.2.3\r", 0},
      {"v1.2-rc.1", "v0.0.1", -1},  // pre-release needs three numbers
      {"v01.2.3", "v0.0.1", -1},
      {"v1.2.3-01", "v0.0.1", -1},
      {"v1.2.3-", "v0.0.1", -1},
      {"v1.2.3-a..b", "v0.0.1", -1},
      {"v1.2.3+", "v0.0.1", -1},
      {"v1.2.3+a_b", "v0.0.1", -1},
      {"v1.2.", "v0.0.1", -1},
      {"v1.2.3.4", "v0.0.1", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order);
  }
  EXPECT_TRUE(IsValidVersion("v1.2.3-rc.1+build.007"));
}

}  // namespace
}  // namespace korvex::agent
