#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::json {
namespace {

TEST(DecodeFirstValue, ErrorsAndWhatIsNeverRead) {
  struct Case {
    std::string input;
    std::string error;  // empty: decodes
  };
  // The cases run from nothing to read, through a bad first character and truncated values, to
  // complete values with trailing bytes that must not matter.
  const Case cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' where a JSON value should begin"},
      {"x", "invalid character 'x' where a JSON value should begin"},
      {"  }", "invalid character '}' where a JSON value should begin"},
      {"{", "unexpected EOF"},
      {"{\"api_url\":", "unexpected EOF"},
      {"{\"api_url\":\"http", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"{} garbage \xff", ""},
      {"{\"a\":1}{\"a\":", ""},
      {"[1,2]]", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto value = DecodeFirstValue(c.input);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a decoded value.
      EXPECT_TRUE(value.has_value()) << value.error().message();
    } else {
      // ASSERT leaves the test here on failure, because the next line's error() needs a result
      // without a value.
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
}

TEST(DecodeWholeValue, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string input;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"{\"Version\":\"2.0.0\"} <html>", "invalid character '<' after top-level value"},
      {"{\"Version\":\"2.0.0\"}\r\n \t", ""},
      {"{}{}", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"{} \xff", "invalid character '\xC3\xBF' after top-level value"},
      // Brackets and quotes inside strings do not end the value early.
      {R"( [1,"]}",{"a":"\"}"}] )", ""},
      {R"({"a":"\\"}x)", "invalid character 'x' after top-level value"},
      {R"("text"x)", "invalid character 'x' after top-level value"},
      // A number ends where its grammar does.
      {"-1.5e+3", ""},
      {"-1.5e+3]", "invalid character ']' after top-level value"},
      {"123 4", "invalid character '4' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1-2", "invalid character '-' after top-level value"},
      // The value's own errors come first, worded as for the first value.
      {" \r\n", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' where a JSON value should begin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto value = DecodeWholeValue(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(value.has_value()) << value.error().message();
      EXPECT_EQ(value.value_or(Value()), DecodeFirstValue(c.input).value_or(Value("differs")));
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
}

TEST(DecodeFirstValue, SyntaxErrorInsideTheValueSaysWhere) {
  // The colon is missing in mid-value, with bytes still following, so this must be reported as bad
  // syntax and not as "unexpected EOF".
  const auto value = DecodeFirstValue("{\"a\" 1}");
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().message().starts_with("invalid JSON: ")) << value.error().message();
  // "column" is part of the library's own description, showing that the place survives when the
  // exception prefix is stripped.
  EXPECT_NE(value.error().message().find("column"), std::string::npos) << value.error().message();
}

TEST(FindMember, ExactKeyWinsOverFoldedAndLastFoldedWinsOtherwise) {
  // The exact key sits between two folded ones, so neither taking the first match nor taking the
  // last would pass.
  const auto exact = DecodeFirstValue(R"({"API_URL":"a","api_url":"b","Api_Url":"c"})");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*FindMember(*exact, "api_url"), "b");

  const auto folded = DecodeFirstValue(R"({"API_URL":"a","Api_Url":"c","apiurl":"x"})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*FindMember(*folded, "api_url"), "c");
  // One letter short of the other keys: a prefix must not match.
  EXPECT_EQ(FindMember(*folded, "api_ur"), nullptr);
}

TEST(ReadString, MissingAndNullLeaveTheFieldWrongTypesFail) {
  const auto value = DecodeFirstValue(R"({"s":"text","n":null,"num":1,"arr":[],"obj":{},"b":true})");
  ASSERT_TRUE(value.has_value());
  // A non-empty start value reveals any write made for a missing or null member.
  std::string out = "before";
  EXPECT_TRUE(ReadString(*value, "missing", "R.missing", out).has_value());
  EXPECT_TRUE(ReadString(*value, "n", "R.n", out).has_value());
  EXPECT_EQ(out, "before");
  EXPECT_TRUE(ReadString(*value, "S", "R.s", out).has_value());
  EXPECT_EQ(out, "text");

  struct Case {
    const char* key;
    const char* error;
  };
  for (const Case c : {Case{"num", "JSON number cannot be read as field R.x, a string"},
                       Case{"arr", "JSON array cannot be read as field R.x, a string"},
                       Case{"obj", "JSON object cannot be read as field R.x, a string"},
                       Case{"b", "JSON bool cannot be read as field R.x, a string"}}) {
    SCOPED_TRACE(c.key);
    const auto read = ReadString(*value, c.key, "R.x", out);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
}

struct Pair {
  std::string first = "unset";
  std::string second = "unset";
};

TEST(ReadStringFields, BindsEachKeyToItsMember) {
  struct Case {
    const char* json;
    const char* first;  // the members after reading
    const char* second;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"first":"a","second":"b"})", "a", "b", ""},
      {R"({"first":null,"second":"b"})", "unset", "b", ""},
      {R"({"second":"b"})", "unset", "b", ""},
      {R"({})", "unset", "unset", ""},
      {R"({"FIRST":"a","Second":"b","other":1})", "a", "b", ""},
      {R"({"first":"a","first":"b"})", "b", "unset", ""},
      {R"({"First":"a","FIRST":"b"})", "b", "unset", ""},
      {R"({"first":"a","First":"b"})", "a", "unset", ""},
      {R"({"first":1,"second":"b"})", "unset", "unset", "JSON number cannot be read as field Pair.first, a string"},
      {R"({"first":"a","second":[]})", "a", "unset", "JSON array cannot be read as field Pair.second, a string"},
      {R"({"first":"a","Second":{}})", "a", "unset", "JSON object cannot be read as field Pair.second, a string"},
      // The table's order, not the document's, picks the error told.
      {R"({"second":true,"first":false})", "unset", "unset", "JSON bool cannot be read as field Pair.first, a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = DecodeFirstValue(c.json);
    ASSERT_TRUE(value.has_value());
    Pair pair;
    const auto read = ReadStringFields(*value, "Pair", pair, {{"first", &Pair::first}, {"second", &Pair::second}});
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
    EXPECT_EQ(pair.first, c.first);
    EXPECT_EQ(pair.second, c.second);
  }
}

TEST(ObjectMember, MissingOrNullIsNothingOtherKindsAreErrors) {
  const auto value = DecodeFirstValue(R"({"obj":{"a":"b"},"n":null,"num":1,"text":"x","arr":[]})");
  ASSERT_TRUE(value.has_value());
  for (const char* key : {"missing", "n"}) {
    SCOPED_TRACE(key);
    const auto member = ObjectMember(*value, key, "field R.x, an object");
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(*member, nullptr);
  }
  const auto object = ObjectMember(*value, "OBJ", "field R.obj, an object");
  ASSERT_TRUE(object.has_value());
  ASSERT_NE(*object, nullptr);
  EXPECT_EQ(**object, (*value)["obj"]);

  struct Case {
    const char* key;
    const char* error;
  };
  for (const Case c : {Case{"num", "JSON number cannot be read as field R.x, a Thing"},
                       Case{"text", "JSON string cannot be read as field R.x, a Thing"},
                       Case{"arr", "JSON array cannot be read as field R.x, a Thing"}}) {
    SCOPED_TRACE(c.key);
    const auto member = ObjectMember(*value, c.key, "field R.x, a Thing");
    ASSERT_FALSE(member.has_value());
    EXPECT_EQ(member.error().message(), c.error);
  }
}

TEST(ObjectOf, NullIsEmptyOtherKindsAreErrors) {
  auto null = DecodeFirstValue("null");
  ASSERT_TRUE(null.has_value());
  auto none = ObjectOf(*null, "Rec");
  ASSERT_TRUE(none.has_value());
  // The result succeeds yet holds a null pointer, which is how null differs from a wrong kind.
  EXPECT_EQ(*none, nullptr);

  auto text = DecodeFirstValue("\"x\"");
  ASSERT_TRUE(text.has_value());
  const auto error = ObjectOf(*text, "Rec");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(), "JSON string cannot be read as Rec");
}

}  // namespace
}  // namespace korvex::json
