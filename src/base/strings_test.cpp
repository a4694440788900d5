#include "base/strings.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(Strings, TrimmingKeepsWhatEachRuleDoesNotName) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII space
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimBlanks(" \tvalue\t "), "value");
  EXPECT_EQ(TrimBlanks(" value\r\n"), "value\r\n");  // a stray line break stays visible
}

TEST(Strings, LetterCaseIsAsciiOnly) {
  EXPECT_EQ(AsciiLower("Proxy-Authorization: BASIC"), "proxy-authorization: basic");
  // Latin-1 capitals and UTF-8 bytes are not letters to this rule.
  EXPECT_EQ(AsciiLower("\xC0\xC3\x84Z"), "\xC0\xC3\x84z");
  EXPECT_TRUE(EqualsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoringCase("\xC0", "\xE0"));
  EXPECT_FALSE(EqualsIgnoringCase("Host", "Hosts"));
  EXPECT_FALSE(EqualsIgnoringCase("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

}  // namespace
}  // namespace korvex
