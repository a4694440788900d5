/*
 * Tests the code that is the same on every platform: both text converters, the release loop and
 * the handling of null records. Tables of named cases feed the converters well-formed and
 * malformed text, while long generated strings probe the move from stack buffer to heap and the
 * length limit. The release loop runs against FreeLog, and the records passed to Free itself hold
 * no strings, so no block is really released.
 */
#include "net/proxy/winhttp_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::api::proxy {
namespace {

TEST(LpwstrToString, DecodesUtf16) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string expected;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows, and b and
  // c are hex digits.
  const std::vector<Case> cases = {
      {"empty", u"", ""},
      {"ascii", u"http=a:80;https=b:443", "http=a:80;https=b:443"},
      {"two and three bytes", u"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD"},
      {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high at end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"lone low", {0xDE00, u'b'}, "\xEF\xBF\xBD" "b"},
      {"high then plain", {0xD83D, u'c'}, "\xEF\xBF\xBD" "c"},
      {"pair reversed", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    std::u16string terminated = c.units;  // c_str() adds the zero
    EXPECT_EQ(LpwstrToString(terminated.c_str()), c.expected) << c.name;
  }
  EXPECT_EQ(LpwstrToString(nullptr), "");
  // The first zero ends the string.
  const char16_t early[] = {u'a', 0, u'b', 0};
  EXPECT_EQ(LpwstrToString(early), "a");
}

// A string of `units` code units (a surrogate pair straddling the 256-unit
// local buffer's end), optionally followed by its zero, in a buffer of exactly
// that size, so a read past it is a fault the sanitizers report.
std::vector<char16_t> LongString(std::size_t units, bool terminated) {
  std::vector<char16_t> text(units + (terminated ? 1 : 0), u'x');
  for (std::size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
  if (units > 256) {
    // The high half takes the last slot of the local buffer and the low half is the first unit
    // beyond it, so the pair decodes only if both parts are joined before conversion.
    text[255] = 0xD83D;
    text[256] = 0xDE00;
  }
  if (terminated) text[units] = 0;
  return text;
}

// Mirrors LongString: units 255 and 256 become one four-byte character, and the letters after it
// still go by unit index, so index 257 is 'x' (257 % 26 = 23).
std::string Expected(std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    if (units > 256 && i == 255) {
      out += "\xF0\x9F\x98\x80";
      ++i;
      continue;
    }
    out += static_cast<char>('a' + i % 26);
  }
  return out;
}

TEST(LpwstrToString, ReadsAtMost262144Units) {
  // 255 and 256 units fit the local buffer, 257 is the first length to spill, and the last is the
  // longest accepted.
  for (const std::size_t units : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{4096},
                                  kMaxLpwstrUnits}) {
    const std::vector<char16_t> text = LongString(units, true);
    EXPECT_EQ(LpwstrToString(text.data()), Expected(units)) << units << " units";
  }
  EXPECT_EQ(kMaxLpwstrUnits, 262'143u);
  // No zero among the first 262,144 units: empty, and nothing beyond is read.
  EXPECT_EQ(LpwstrToString(LongString(kMaxLpwstrUnits + 1, false).data()), "");
  // Here a zero exists, but at index 262,144, one past the last unit that may be read.
  EXPECT_EQ(LpwstrToString(LongString(kMaxLpwstrUnits + 1, true).data()), "");
}

// A null buffer gets a visible text, since constructing a string from a null pointer is undefined.
std::u16string Units(const LpwstrBuffer& buffer) { return buffer ? std::u16string(buffer.get()) : u"<null>"; }

TEST(StringToLpwstr, EncodesUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string expected;
  };
  // A rejected sequence costs one byte, so the malformed cases expect one U+FFFD per bad byte. ED
  // A0 80 decodes to 0xD800 and is refused as a surrogate, then A0 and 80 are refused as leads. F4
  // 90 80 80 would be 0x110000, just past the limit.
  const std::vector<Case> cases = {
      {"ascii", "korvex_updater", u"korvex_updater"},
      {"two and three bytes", "\xC3\xA9\xE4\xB8\xAD", u"\u00e9\u4e2d"},
      {"four bytes", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
      {"invalid byte", "\xFF", u"\uFFFD"},
      {"truncated", "\xE4\xB8", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Units(StringToLpwstr(c.text)), c.expected) << c.name;
  // Absent strings reach WinHTTP as null pointers.
  EXPECT_EQ(StringToLpwstr(""), nullptr);
  // The explicit length keeps the NUL inside; built from the bare literal, the string would end
  // after "a".
  EXPECT_EQ(StringToLpwstr(std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(StringToLpwstr(std::string(1, '\0')), nullptr);
}

TEST(StringToLpwstr, RoundTripsThroughLpwstrToString) {
  // The 300 letters exceed the 256-unit local buffer, so the way back also runs through the heap.
  for (const std::string& text : std::vector<std::string>{"https://user@proxy.example:8443/",
                                                         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", std::string(300, 'p')}) {
    // The temporary buffer lives until the end of the full expression, so the pointer from get()
    // stays valid during the call.
    EXPECT_EQ(LpwstrToString(StringToLpwstr(text).get()), text);
  }
}

// Stand-in for GlobalFree that fails for chosen blocks and records the calls.
struct FreeLog {
  // Static because FreeFunction is a plain function pointer that can carry no state. The cases
  // share both lists, so each one must reset them before its call.
  static inline std::vector<Lpwstr> calls;
  static inline std::vector<Lpwstr> failing;
  static Status Free(Lpwstr block) {
    calls.push_back(block);
    for (std::size_t i = 0; i < failing.size(); ++i) {
      // The number is the index in failing, not the position of the field. With failing {c, b}, b
      // is released first and reports "block 1 failed", which must win over the later "block 0
      // failed" of c.
      if (failing[i] == block) return Fail(Error::System(6, "block " + std::to_string(i) + " failed"));
    }
    return {};
  }
};

TEST(Free, AttemptsEveryFieldAndReturnsTheFirstFailure) {
  char16_t a[] = u"a", b[] = u"b", c[] = u"c";
  struct Case {
    const char* name;
    std::vector<Lpwstr> fields;
    std::vector<Lpwstr> failing;
    std::vector<Lpwstr> calls;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"all null", {nullptr, nullptr, nullptr}, {}, {}, ""},
      {"all freed", {a, b, c}, {}, {a, b, c}, ""},
      {"nulls skipped", {nullptr, b, nullptr}, {}, {b}, ""},
      {"first fails", {a, b, c}, {a}, {a, b, c}, "block 0 failed"},
      {"later two fail", {a, b, c}, {c, b}, {a, b, c}, "block 1 failed"},
  };
  for (const Case& test : cases) {
    FreeLog::calls.clear();
    FreeLog::failing = test.failing;
    // An initializer_list cannot be built from a vector, so the fields are written out and each
    // case must supply three.
    const Status freed = detail::FreeStrings({test.fields[0], test.fields[1], test.fields[2]}, &FreeLog::Free);
    EXPECT_EQ(FreeLog::calls, test.calls) << test.name;
    if (test.error.empty()) {
      EXPECT_TRUE(freed.has_value()) << test.name;
    } else {
      ASSERT_FALSE(freed.has_value()) << test.name;
      EXPECT_EQ(freed.error().message(), test.error) << test.name;
      EXPECT_TRUE(freed.error().Is(6)) << test.name;
    }
  }
}

TEST(Free, NullRecordsAndNullFieldsNeedNoRelease) {
  EXPECT_TRUE(Free(static_cast<const ProxyInfo*>(nullptr)).has_value());
  EXPECT_TRUE(Free(static_cast<const CurrentUserIEProxyConfig*>(nullptr)).has_value());
  const ProxyInfo info{};
  const CurrentUserIEProxyConfig config{};
  EXPECT_TRUE(Free(&info).has_value());
  EXPECT_TRUE(Free(&config).has_value());

  // The cast selects a constructor; a bare nullptr would fit both.
  const Allocated absent = static_cast<const ProxyInfo*>(nullptr);
  EXPECT_TRUE(absent.absent());
  EXPECT_TRUE(absent.Free().has_value());
  const Allocated as_info = &info;
  const Allocated as_config = &config;
  EXPECT_FALSE(as_info.absent());
  EXPECT_EQ(as_info.TypeName(), "ProxyInfo");
  EXPECT_EQ(as_config.TypeName(), "CurrentUserIEProxyConfig");
  EXPECT_TRUE(as_config.Free().has_value());
}

}  // namespace
}  // namespace korvex::api::proxy
