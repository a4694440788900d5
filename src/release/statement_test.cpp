#include "release/statement.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::release {
namespace {

constexpr char kDigest[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Statement Sample() {
  Statement statement{.component = "korvex-service", .version = "2.4.0-rc.1+b7", .file = "ko-service.exe",
                      .size = 18446744073709551615u};
  for (std::size_t i = 0; i < statement.sha256.size(); ++i) {
    statement.sha256[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  }
  return statement;
}

// Its fields in the order given, with one member replaced (or, for an
// empty replacement, left out).
std::string With(std::string_view key, std::string_view replacement) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"component", "\"korvex-service\""},
      {"version", "\"1.0.0\""},
      {"file", "\"ko-service.exe\""},
      {"size", "42"},
      {"sha256", std::string("\"") + kDigest + "\""}};
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    std::string text = name == key ? std::string(replacement) : value;
    if (text.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(name) + "\":" + text;
  }
  return out + "}";
}

TEST(ReleaseStatement, EncodesTheFieldsInOneLineAndDecodesThemBack) {
  const Statement statement = Sample();
  const std::string bytes = EncodeStatement(statement);
  EXPECT_EQ(bytes,
            "{\"component\":\"korvex-service\",\"version\":\"2.4.0-rc.1+b7\",\"file\":\"ko-service.exe\","
            "\"size\":18446744073709551615,\"sha256\":\"" + std::string(kDigest) + "\"}\n");
  auto decoded = DecodeStatement(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, statement);
}

TEST(ReleaseStatement, EscapesWhatJsonRequiresAndKeepsUtf8) {
  Statement statement = Sample();
  statement.version = "q\"b\\s\x01\x7f";
  statement.file = "\xc3\xa9t\xc3\xa9.exe";
  const std::string bytes = EncodeStatement(statement);
  EXPECT_NE(bytes.find(R"("q\"b\\s\u0001\u007f")"), std::string::npos) << bytes;
  auto decoded = DecodeStatement(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, statement);
}

TEST(ReleaseStatement, AcceptsWhiteSpaceAnyKeyOrderAndKeysItDoesNotKnow) {
  const std::string bytes = " \r\n{ \"sha256\" : \"" + std::string(kDigest) +
                            "\", \"size\": 42, \"published\": {\"by\": [1, {\"x\": null}]},"
                            " \"file\": \"ko-service.exe\", \"version\": \"1.0.0\","
                            " \"component\": \"korvex-service\" }\n\t ";
  auto decoded = DecodeStatement(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->size, 42u);
  EXPECT_EQ(decoded->file, "ko-service.exe");
}

TEST(ReleaseStatement, RefusesAnythingButTheStrictForm) {
  // Arrays inside the statement's own object: 31 make 32 levels, the most.
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  ASSERT_TRUE(DecodeStatement(With("", "").insert(1, "\"deep\":" + arrays(31) + ",")));
  const struct {
    const char* what;
    std::string bytes;
    const char* error;  // a part of the message
  } kCases[] = {
      {"empty", "", "does not begin with a JSON object"},
      {"white space only", " \n", "does not begin with a JSON object"},
      {"an array", "[" + With("", "") + "]", "does not begin with a JSON object"},
      {"a string", "\"{}\"", "does not begin with a JSON object"},
      {"a byte-order mark", "\xef\xbb\xbf" + With("", ""), "does not begin with a JSON object"},
      {"a second value", With("", "") + "{}", "not valid JSON"},
      {"trailing text", With("", "") + " x", "not valid JSON"},
      {"cut short", With("", "").substr(0, 40), "not valid JSON"},
      {"a trailing comma", With("", "").insert(With("", "").size() - 1, ","), "not valid JSON"},
      {"a comment", With("", "").insert(1, "/*x*/"), "not valid JSON"},
      {"invalid UTF-8", With("file", "\"ko\xff.exe\""), "not valid JSON"},
      {"a key twice", With("", "").insert(1, "\"size\":1,"), "\"size\" appears twice"},
      {"a key twice deeper down", With("", "").insert(1, "\"x\":{\"a\":1,\"a\":2},"), "\"a\" appears twice"},
      {"nested too deep", With("", "").insert(1, "\"deep\":" + arrays(32) + ","), "nested more than 32 deep"},
      {"longer than the limit", With("", "").insert(1, "\"pad\":\"" + std::string(kMaxStatementBytes, 'x') + "\","),
       "longer than 65536 bytes"},
      {"no component", With("component", ""), "\"component\" is missing"},
      {"a key in capitals", With("component", "").insert(1, "\"Component\":\"korvex-service\","),
       "\"component\" is missing"},
      {"an empty version", With("version", "\"\""), "\"version\" is not a non-empty string"},
      {"a numeric version", With("version", "1"), "\"version\" is not a non-empty string"},
      {"a null file", With("file", "null"), "\"file\" is not a non-empty string"},
      {"no size", With("size", ""), "\"size\" is missing"},
      {"a negative size", With("size", "-1"), "\"size\" is not a whole number"},
      {"minus zero", With("size", "-0"), "\"size\" is not a whole number"},
      {"a fraction", With("size", "42.0"), "\"size\" is not a whole number"},
      {"an exponent", With("size", "1e3"), "\"size\" is not a whole number"},
      {"past 2^64 - 1", With("size", "18446744073709551616"), "\"size\" is not a whole number"},
      {"a size in quotes", With("size", "\"42\""), "\"size\" is not a whole number"},
      {"no digest", With("sha256", ""), "\"sha256\" is missing"},
      {"a short digest", With("sha256", "\"" + std::string(kDigest).substr(2) + "\""), "not 64 hexadecimal"},
      {"a long digest", With("sha256", "\"" + std::string(kDigest) + "00\""), "not 64 hexadecimal"},
      {"an upper-case digest", With("sha256", "\"" + std::string(kDigest).replace(20, 1, "A") + "\""),
       "lower-case"},
      {"a digest with a blank", With("sha256", "\" " + std::string(kDigest).substr(1) + "\""), "lower-case"},
      {"a digest as a number", With("sha256", "1"), "\"sha256\" is not a non-empty string"},
  };
  for (const auto& c : kCases) {
    auto decoded = DecodeStatement(c.bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_TRUE(decoded.error().message().starts_with("not a release statement: ")) << decoded.error().message();
    EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
        << c.what << ": " << decoded.error().message();
  }
}

}  // namespace
}  // namespace korvex::release
