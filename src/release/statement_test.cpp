#include "release/statement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "base/strings.h"
#include "crypto/file_digest.h"
#include "release/utc_time.h"

namespace korvex::release {
namespace {

// Whether the decoder refused the statement, naming `error` in its text.
::testing::AssertionResult RefusedWith(const Result<Statement>& decoded, std::string_view error) {
  if (decoded) return ::testing::AssertionFailure() << "decoded";
  const std::string& text = decoded.error().message();
  if (!text.starts_with("not a release statement: ") || text.find(error) == std::string::npos) {
    return ::testing::AssertionFailure() << text;
  }
  return ::testing::AssertionSuccess();
}

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;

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
    EXPECT_TRUE(RefusedWith(DecodeStatement(c.bytes), c.error)) << c.what;
  }
}

constexpr char kOtherDigest[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

sys_seconds At(std::chrono::year_month_day date, std::chrono::seconds time = 0s) { return sys_days(date) + time; }

TEST(ReleaseStatement, EncodesTheConfigurationAndTheExpiryAfterTheBinaryAndDecodesThemBack) {
  Statement statement = Sample();
  statement.config = StatedConfig{.name = "ko-service.json", .sha256 = {}};
  statement.config->sha256.fill(0xff);
  statement.expires = At(std::chrono::year(2027) / 2 / 1);
  const std::string binary = EncodeStatement(Sample());
  const std::string bytes = EncodeStatement(statement);
  EXPECT_EQ(bytes, binary.substr(0, binary.size() - 2) + ",\"config_name\":\"ko-service.json\",\"config_sha256\":\"" +
                       std::string(64, 'f') + "\",\"expires\":\"2027-02-01T00:00:00Z\"}\n");
  auto decoded = DecodeStatement(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, statement);
  // Each on its own.
  for (const bool with_config : {false, true}) {
    Statement one = statement;
    if (with_config) {
      one.expires.reset();
    } else {
      one.config.reset();
    }
    auto back = DecodeStatement(EncodeStatement(one));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, one);
  }
}

// The new members of a statement, as a publisher by hand might write them.
TEST(ReleaseStatement, ReadsTheConfigurationAndTheExpiryStrictly) {
  const std::string config = "\"config_name\":\"ko.json\",\"config_sha256\":\"" + std::string(kOtherDigest) + "\",";
  const auto expires = [](std::string_view text) { return "\"expires\":" + std::string(text) + ","; };
  const struct {
    const char* what;
    std::string members;  // put before the five of With("", "")
    std::optional<std::string> config_name;
    std::optional<sys_seconds> expires;
    const char* error;  // a part of the message; empty when accepted
  } kCases[] = {
      {"neither", "", std::nullopt, std::nullopt, ""},
      {"a configuration", config, "ko.json", std::nullopt, ""},
      {"a configuration, in the other order",
       "\"config_sha256\":\"" + std::string(kOtherDigest) + "\",\"config_name\":\"ko.json\",", "ko.json", std::nullopt,
       ""},
      {"an expiry", expires("\"2027-02-01T00:00:00Z\""), std::nullopt, At(std::chrono::year(2027) / 2 / 1), ""},
      {"the last second of a leap day", expires("\"2028-02-29T23:59:59Z\""), std::nullopt,
       At(std::chrono::year(2028) / 2 / 29, 86399s), ""},
      {"the first year", expires("\"0000-01-01T00:00:00Z\""), std::nullopt, At(std::chrono::year(0) / 1 / 1), ""},
      {"the last year", expires("\"9999-12-31T23:59:59Z\""), std::nullopt,
       At(std::chrono::year(9999) / 12 / 31, 86399s), ""},
      {"both", config + expires("\"2030-06-15T12:30:45Z\""), "ko.json",
       At(std::chrono::year(2030) / 6 / 15, 12h + 30min + 45s), ""},
      {"a name alone", "\"config_name\":\"ko.json\",", std::nullopt, std::nullopt, "go together"},
      {"a digest alone", "\"config_sha256\":\"" + std::string(kOtherDigest) + "\",", std::nullopt, std::nullopt,
       "go together"},
      {"a name in capitals", "\"Config_name\":\"ko.json\",\"config_sha256\":\"" + std::string(kOtherDigest) + "\",",
       std::nullopt, std::nullopt, "go together"},
      {"an empty name", "\"config_name\":\"\",\"config_sha256\":\"" + std::string(kOtherDigest) + "\",", std::nullopt,
       std::nullopt, "\"config_name\" is not a non-empty string"},
      {"a null name", "\"config_name\":null,\"config_sha256\":\"" + std::string(kOtherDigest) + "\",", std::nullopt,
       std::nullopt, "\"config_name\" is not a non-empty string"},
      {"an upper-case configuration digest",
       "\"config_name\":\"ko.json\",\"config_sha256\":\"" + AsciiUpper(kOtherDigest) + "\",", std::nullopt,
       std::nullopt, "\"config_sha256\" is not 64 lower-case"},
      {"a short configuration digest",
       "\"config_name\":\"ko.json\",\"config_sha256\":\"" + std::string(kOtherDigest).substr(1) + "\",", std::nullopt,
       std::nullopt, "\"config_sha256\" is not 64 hexadecimal"},
      {"a date alone", expires("\"2027-02-01\""), std::nullopt, std::nullopt, "\"expires\" is not a UTC time"},
      {"an offset", expires("\"2027-02-01T00:00:00+00:00\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a fraction", expires("\"2027-02-01T00:00:00.5Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"lower-case letters", expires("\"2027-02-01t00:00:00z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a blank", expires("\"2027-02-01 00:00:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a leading blank", expires("\" 2027-02-01T00:00:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a sign in a field", expires("\"2027-+2-01T00:00:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a leap day of a common year", expires("\"2027-02-29T00:00:00Z\""), std::nullopt, std::nullopt,
       "is not a UTC time"},
      {"month 13", expires("\"2027-13-01T00:00:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"day 0", expires("\"2027-01-00T00:00:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"hour 24", expires("\"2027-02-01T24:00:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"minute 60", expires("\"2027-02-01T00:60:00Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a leap second", expires("\"2016-12-31T23:59:60Z\""), std::nullopt, std::nullopt, "is not a UTC time"},
      {"a number", expires("1800000000"), std::nullopt, std::nullopt, "\"expires\" is not a non-empty string"},
      {"null", expires("null"), std::nullopt, std::nullopt, "\"expires\" is not a non-empty string"},
      {"empty", expires("\"\""), std::nullopt, std::nullopt, "\"expires\" is not a non-empty string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto decoded = DecodeStatement(With("", "").insert(1, c.members));
    if (*c.error != '\0') {
      EXPECT_TRUE(RefusedWith(decoded, c.error));
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->config.has_value(), c.config_name.has_value());
    if (decoded->config) {
      EXPECT_EQ(decoded->config->name, *c.config_name);
      EXPECT_EQ(crypto::LowerHex(decoded->config->sha256), kOtherDigest);
    }
    EXPECT_EQ(decoded->expires, c.expires);
    // What is read is written the same way and read back the same.
    if (decoded->expires) EXPECT_EQ(ParseUtcTime(FormatUtcTime(*decoded->expires)), decoded->expires);
    auto again = DecodeStatement(EncodeStatement(*decoded));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *decoded);
  }
}

TEST(ReleaseStatement, ChangingTheExpiryKeepsEveryOtherMember) {
  const sys_seconds first = At(std::chrono::year(2027) / 2 / 1);
  const sys_seconds second = At(std::chrono::year(2027) / 3 / 1, 1s);
  // A statement this program wrote comes back as it would write it.
  Statement statement = Sample();
  statement.config = StatedConfig{.name = "ko-service.json", .sha256 = {}};
  for (const auto expires : {std::optional<sys_seconds>(), std::optional(first)}) {
    statement.expires = expires;
    auto changed = ChangeExpiry(EncodeStatement(statement), second);
    ASSERT_TRUE(changed) << changed.error().message();
    Statement expected = statement;
    expected.expires = second;
    EXPECT_EQ(*changed, EncodeStatement(expected));
  }
  // Members of a later publisher's stay, in their order, after the known ones.
  const std::string later = "{\"channel\":\"stable\",\"expires\":\"2027-02-01T00:00:00Z\"," +
                            With("", "").substr(1, With("", "").size() - 2) +
                            ",\"notes\":{\"by\":[1,\"\u00e9\\\"\"],\"x\":null},\"rank\":-2.5}";
  auto changed = ChangeExpiry(later, second);
  ASSERT_TRUE(changed) << changed.error().message();
  auto decoded = DecodeStatement(*changed);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->expires, second);
  EXPECT_EQ(*changed, With("", "").substr(0, With("", "").size() - 1) +
                          ",\"expires\":\"2027-03-01T00:00:01Z\",\"channel\":\"stable\","
                          "\"notes\":{\"by\":[1,\"\u00e9\\\"\"],\"x\":null},\"rank\":-2.5}\n");
  // Only a statement is changed.
  for (const std::string bytes : {std::string("{}"), With("size", "-1"), With("", "") + "x"}) {
    auto refused = ChangeExpiry(bytes, second);
    ASSERT_FALSE(refused) << bytes;
    EXPECT_TRUE(refused.error().message().starts_with("not a release statement: ")) << refused.error().message();
  }
}

TEST(ReleaseStatement, WritesTheRolloutLastAndLeavesAStatementWithoutOneAsItWas) {
  Statement statement = Sample();
  statement.config = StatedConfig{.name = "ko-service.json", .sha256 = {}};
  statement.expires = At(std::chrono::year(2027) / 2 / 1);
  const std::string without = EncodeStatement(statement);
  statement.rollout = Rollout{.start = At(std::chrono::year(2027) / 1 / 15, 9h + 30min), .hours = 48h};
  const std::string with = EncodeStatement(statement);
  EXPECT_EQ(with, without.substr(0, without.size() - 2) +
                      ",\"rollout\":{\"start\":\"2027-01-15T09:30:00Z\",\"hours\":48}}\n");
  auto decoded = DecodeStatement(with);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, statement);
  // A refresh keeps the stage, once.
  auto refreshed = ChangeExpiry(with, At(std::chrono::year(2027) / 3 / 1));
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  Statement expected = statement;
  expected.expires = At(std::chrono::year(2027) / 3 / 1);
  EXPECT_EQ(*refreshed, EncodeStatement(expected));
  // And a restatement may drop it, keeping a later publisher's members.
  auto unstaged = Restate(with.substr(0, with.size() - 2) + ",\"channel\":\"beta\"}",
                          [](Statement& s) { s.rollout.reset(); });
  ASSERT_TRUE(unstaged) << unstaged.error().message();
  EXPECT_EQ(*unstaged, without.substr(0, without.size() - 2) + ",\"channel\":\"beta\"}\n");
}

TEST(ReleaseStatement, ReadsTheRolloutStrictly) {
  const auto rollout = [](std::string_view text) { return "\"rollout\":" + std::string(text) + ","; };
  const sys_seconds start = At(std::chrono::year(2027) / 2 / 1, 6h);
  const struct {
    const char* what;
    std::string members;  // put before the five of With("", "")
    std::optional<Rollout> rollout;
    const char* error;  // a part of the message; empty when accepted
  } kCases[] = {
      {"none", "", std::nullopt, ""},
      {"null", rollout("null"), std::nullopt, ""},
      {"a stage", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":24})"), Rollout{start, 24h}, ""},
      {"the other order, white space and more members",
       rollout(R"({ "hours" : 24, "wave": [1], "start" : "2027-02-01T06:00:00Z" })"), Rollout{start, 24h}, ""},
      {"no hours at all", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":0})"), Rollout{start, 0h}, ""},
      {"a year", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":8760})"), Rollout{start, 8760h}, ""},
      {"an array", rollout(R"([{"start":"2027-02-01T06:00:00Z","hours":24}])"), std::nullopt,
       "\"rollout\" is not an object"},
      {"a number", rollout("24"), std::nullopt, "\"rollout\" is not an object"},
      {"a string", rollout(R"("2027-02-01T06:00:00Z")"), std::nullopt, "\"rollout\" is not an object"},
      {"empty", rollout("{}"), std::nullopt, "\"rollout.start\" is missing"},
      {"no start", rollout(R"({"hours":24})"), std::nullopt, "\"rollout.start\" is missing"},
      {"a start with an offset", rollout(R"({"start":"2027-02-01T06:00:00+01:00","hours":24})"), std::nullopt,
       "\"rollout.start\" is not a UTC time"},
      {"a start with a fraction", rollout(R"({"start":"2027-02-01T06:00:00.5Z","hours":24})"), std::nullopt,
       "\"rollout.start\" is not a UTC time"},
      {"a start as a number", rollout(R"({"start":1800000000,"hours":24})"), std::nullopt,
       "\"rollout.start\" is not a UTC time"},
      {"a null start", rollout(R"({"start":null,"hours":24})"), std::nullopt, "\"rollout.start\" is not a UTC time"},
      {"a key in capitals", rollout(R"({"Start":"2027-02-01T06:00:00Z","hours":24})"), std::nullopt,
       "\"rollout.start\" is missing"},
      {"no hours", rollout(R"({"start":"2027-02-01T06:00:00Z"})"), std::nullopt, "\"rollout.hours\" is missing"},
      {"too many hours", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":8761})"), std::nullopt,
       "\"rollout.hours\" is not a whole number from 0 to 8760"},
      {"past 2^64 - 1 hours", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":18446744073709551616})"),
       std::nullopt, "\"rollout.hours\" is not a whole number"},
      {"negative hours", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":-1})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"minus zero hours", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":-0})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"a fraction of hours", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":1.5})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"whole hours with a fraction", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":24.0})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"hours with an exponent", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":2e1})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"hours in quotes", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":"24"})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"null hours", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":null})"), std::nullopt,
       "\"rollout.hours\" is not a whole number"},
      {"hours twice", rollout(R"({"start":"2027-02-01T06:00:00Z","hours":24,"hours":1})"), std::nullopt,
       "\"hours\" appears twice"},
      {"rollout twice", rollout("null") + rollout(R"({"start":"2027-02-01T06:00:00Z","hours":24})"), std::nullopt,
       "\"rollout\" appears twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto decoded = DecodeStatement(With("", "").insert(1, c.members));
    if (*c.error != '\0') {
      EXPECT_TRUE(RefusedWith(decoded, c.error));
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->rollout, c.rollout);
    auto again = DecodeStatement(EncodeStatement(*decoded));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *decoded);
  }
}

TEST(ReleaseStatement, APlaceInTheRolloutIsItsShareOfTheHoursRoundedDown) {
  const sys_seconds start = At(std::chrono::year(2027) / 2 / 1);
  const Rollout day{start, 24h};
  EXPECT_EQ(day.At(0), start);
  EXPECT_EQ(day.At(0.5), start + 12h);
  EXPECT_EQ(day.At(1), start + 24h);
  EXPECT_EQ(day.At(0.3), start + 7h + 12min);             // no second lost to the binary fraction
  EXPECT_EQ(day.At(1.0 / 86400 - 1e-12), start);          // just short of one second
  EXPECT_EQ(day.At(std::nextafter(1.0, 0.0)), start + 24h - 1s);
  EXPECT_EQ((Rollout{start, 8760h}.At(0.999999)), start + 8760h - 32s);  // 31535968.464 s
  // Outside the span: its nearer end.
  EXPECT_EQ(day.At(-0.5), start);
  EXPECT_EQ(day.At(2), start + 24h);
  EXPECT_EQ(day.At(std::nan("")), start);
  // No hours: everyone at the start.
  EXPECT_EQ((Rollout{start, 0h}.At(0.75)), start);
}

}  // namespace
}  // namespace korvex::release
