#include "net/host_pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvex::net {
namespace {

TEST(MatchPattern, Table) {
  struct Case {
    std::string pattern, name;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "", true},
      {"*", "abc", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"*\\*", "a\\b", true},       // backslash is a literal, no escape
      {"*", "a\\b", false},        // "*" does not cross a backslash
      {"?", "\\", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xc3\xa9", true},     // one character, two bytes
      {"[abc]", "b", true},
      {"[^abc]", "b", false},
      {"[a-c]x", "bx", true},
      {"[z-a]", "m", false},       // an empty range is no error
      {"[", "a", std::nullopt},
      {"[a", "a", std::nullopt},
      {"[a-", "a", std::nullopt},
      {"[a-]", "a", std::nullopt},
      {"[]a]", "a", std::nullopt},
      {"[-a]", "a", std::nullopt},
      {"[^]", "a", std::nullopt},
      {"a[", "b", std::nullopt},   // malformed even after a mismatch
      {"\xff", "\xff", std::nullopt},
      {"ab", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.name);
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want);
  }
}

TEST(MatchPattern, PathologicalPatternsStayPolynomial) {
  // Exponential in a naive backtracking matcher; here a few million steps.
  const std::string name(4000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "a*";
  pattern += "b";
  EXPECT_EQ(MatchPattern(pattern, name), false);
  EXPECT_EQ(MatchPattern(pattern.substr(0, pattern.size() - 1), name), true);
}

}  // namespace
}  // namespace korvex::net
