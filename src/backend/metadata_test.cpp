#include "backend/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::backend {
namespace {

TEST(DecodeComponentMetadata, KeysInAnyCaseUnknownKeysDropped) {
  const auto record = DecodeComponentMetadata(
      R"({"DOWNLOAD_URL":"u1","download_url_V2":"u2","filename":"ko.exe","VERSION":"2.4.0",)"
      R"("config_NAME":"ko.json","CONFIG":{"API_URL":"https://b/","token":"secret"},"extra":[1,{}]})");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(*record, (ComponentMetadata{"u1", "u2", "ko.exe", "2.4.0", "ko.json", {"https://b/"}}));
  // The token in the decoded body has no place in the config, so encoding yields api_url alone,
  // under its lower-case key.
  EXPECT_EQ(EncodeAgentConfig(record->config), R"({"api_url":"https://b/"})");
}

TEST(DecodeComponentMetadata, EmptyAndPartialRecords) {
  for (const char* body : {"{}", "null", R"({"Config":null,"Filename":null})", R"({"Config":{}})"}) {
    SCOPED_TRACE(body);
    const auto record = DecodeComponentMetadata(body);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(*record, ComponentMetadata{});
  }
  const auto partial = DecodeComponentMetadata("{\"filename\":\"a.exe\",\"VERSION\":\"1.0.0\"}\r\n");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (ComponentMetadata{.filename = "a.exe", .version = "1.0.0"}));
}

TEST(DecodeComponentMetadata, WrongTypesAndTrailingBytesAreErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"Version":2})", "JSON number cannot be read as field ComponentMetaData.Version, a string"},
      {R"({"Config":"x"})",
       "JSON string cannot be read as field ComponentMetaData.Config, a KorvexServiceConfig"},
      {R"({"Config":{"api_url":false}})",
       "JSON bool cannot be read as field ComponentMetaData.Config.api_url, a string"},
      {"[]", "JSON array cannot be read as ComponentMetaData"},
      {"", "EOF"},
      // A record with anything but white space behind it is not the record.
      {"{\"Version\":\"2.0.0\"} <html><body>Bad Gateway</body></html>",
       "invalid character '<' after top-level value"},
      {"{\"Version\":\"2.0.0\"}\n{\"Version\":\"9.9.9\"}", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto record = DecodeComponentMetadata(c.body);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.error);
  }
}

TEST(EncodeAgentConfig, CompactWithHtmlSafeEscapes) {
  struct Case {
    std::string api_url;
    std::string json;
  };
  const Case cases[] = {
      {"", R"({"api_url":""})"},
      {"https://h/p?a=1&b=<2>", R"({"api_url":"https://h/p?a=1\u0026b=\u003c2\u003e"})"},
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAA", "{\"api_url\":\"\\u2028x\\u2029\xE2\x80\xAA\"}"},
      {"q\"b\\n\n\t\x01/", R"({"api_url":"q\"b\\n\n\t\u0001/"})"},
      {"\xC3\xA9", "{\"api_url\":\"\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url);
    const std::string encoded = EncodeAgentConfig({c.api_url});
    EXPECT_EQ(encoded, c.json);
    // What is written reads back as the same record.
    const auto back = DecodeComponentMetadata("{\"Config\":" + encoded + "}");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->config.api_url, c.api_url);
  }
}

}  // namespace
}  // namespace korvex::backend
