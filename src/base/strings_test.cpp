#include "base/strings.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(Strings, FillInTakesTheValuesInOrderAndNeverRescansThem) {
  struct Case {
    std::string_view pattern;
    std::initializer_list<std::string_view> values;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"%s", {"v"}, "v"},
      {"a %s b %s.", {"1", "2"}, "a 1 b 2."},
      {"%s%s", {"%s", "x"}, "%sx"},           // a value's own "%s" stays text
      {"[%s] %s", {"only"}, "[only] %s"},     // more placeholders than values
      {"%s", {"a", "extra"}, "a"},            // more values than placeholders
      {"100%% %d %", {"v"}, "100%% %d %"},    // only "%s" is a placeholder
      {"%s", {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FillIn(c.pattern, c.values), c.expected);
  }
}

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

TEST(Strings, HexDigits) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(Strings, Utf8CharactersAndWhatIsNotOne) {
  const struct {
    const char* text;
    char32_t code_point;
    std::size_t length;
  } kCases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"", U'\uFFFD', 0},
      {"\xC3", U'\uFFFD', 0},              // cut short
      {"\xC0\xAF", U'\uFFFD', 0},          // overlong "/"
      {"\xED\xA0\x80", U'\uFFFD', 0},     // a surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 0},  // beyond U+10FFFF
      {"\x80", U'\uFFFD', 0},              // a continuation byte first
  };
  for (const auto& c : kCases) {
    const Utf8Char got = DecodeUtf8(c.text);
    EXPECT_EQ(got.code_point, c.code_point) << ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(std::string(c.text));
  }
}

// Controls from outside are escaped as Quote escapes them; everything else,
// quotes and backslashes included, stays as it was.
TEST(Strings, EscapeControlsLeavesOnlyPrintableText) {
  const struct {
    std::string text;
    std::string escaped;
  } kCases[] = {
      {"", ""},
      {"2.0.0", "2.0.0"},
      {R"(C:\Program Files\Korvex "x")", R"(C:\Program Files\Korvex "x")"},
      {"2.0.0\nforged", R"(2.0.0\nforged)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"red \x1b[31mwarning\x1b[0m", R"(red \x1b[31mwarning\x1b[0m)"},
      {std::string("nul\0in", 6), R"(nul\x00in)"},
      {"\a\b\f\v\x7f", R"(\a\b\f\v\x7f)"},
      {"csi \xC2\x9B" "31m", R"(csi \u009b31m)"},      // U+009B, a C1 control
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\xC2\xA0\xC3\xA9\xE2\x82\xAC"},  // U+00A0 and on print
      {"bad \xff\x9b byte", R"(bad \xff\x9b byte)"},  // no UTF-8: a lone 0x9B is a CSI to some consoles
      {"cut \xE2\x82", R"(cut \xe2\x82)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EscapeControls(c.text), c.escaped) << ::testing::PrintToString(c.text);
    // The same escapes as Quote's, bar the quotes.
    if (c.text.find_first_of("\"\\") == std::string::npos) EXPECT_EQ(Quote(c.text), "\"" + c.escaped + "\"");
  }
}

}  // namespace
}  // namespace korvex
