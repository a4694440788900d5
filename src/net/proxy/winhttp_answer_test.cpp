#include "net/proxy/winhttp_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/proxy/url_parts.h"
#include "support/log_sink.h"

namespace korvex::api::proxy {
namespace {

TEST(ParseLpszProxy, AddressesForTheProtocolInOrder) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"scheme entries and a catch-all", "https", "http=a:80;https=b:443;c:8080", {"b:443", "c:8080"}},
      {"only another scheme", "https", "http=a:80", {}},
      {"letter case of the scheme counts", "https", "HTTPS=b:443", {}},
      {"blanks around the scheme are trimmed", "https", " https =b:443", {"b:443"}},
      {"the address is not trimmed", "https", "https= b:443 ", {" b:443 "}},
      {"split at the first = only", "https", "https=b=c:1", {"b=c:1"}},
      {"empty pieces are kept", "https", "a:1;;b:2;", {"a:1", "", "b:2", ""}},
      {"blank text", "https", " \t ", {}},
      {"empty text", "https", "", {}},
      {"blank pieces inside are kept untrimmed", "http", " a:1 ", {" a:1 "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLpszProxy(c.protocol, c.text), c.want) << c.name;
  }
}

class ParseProxyInfo : public ::testing::Test {
 protected:
  void SetUp() override { base_.init(); }
  Result<ProxyList> Parse(const char16_t* proxy, const char16_t* bypass,
                          std::string_view target = "https://backend.example.com/api") {
    return parseProxyInfo(base_, kSrcNamedProxy, "https", ParseTargetURL(target, "https"), proxy, bypass);
  }
  static std::vector<std::string> Texts(const ProxyList& list) {
    std::vector<std::string> texts;
    for (const ProxyPtr& p : list) texts.push_back(p->String());
    return texts;
  }
  provider base_;
};

TEST_F(ParseProxyInfo, ListsTheProxiesAndTheLastIsTheAnswer) {
  auto list = Parse(u"http=a:80;https=b:443;c:8080", nullptr);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // No scheme is supplied for an address without one.
  EXPECT_EQ((*list)[0]->Protocol(), "");
  EXPECT_EQ((*list)[0]->Src(), "WinHTTP:NamedProxy");
  EXPECT_EQ((*list)[0]->Host(), "b");
  EXPECT_EQ((*list)[0]->Port(), 443);
  ASSERT_NE(lastProxy(*list), nullptr);
  EXPECT_EQ(lastProxy(*list)->Host(), "c");
  EXPECT_EQ(lastProxy(*list)->Port(), 8080);
  EXPECT_EQ(lastProxy(ProxyList{}), nullptr);
}

TEST_F(ParseProxyInfo, NothingForTheProtocolIsNotFound) {
  for (const char16_t* proxy : {static_cast<const char16_t*>(nullptr), u"", u"  ", u"HTTPS=b:443", u"http=a:80"}) {
    auto list = Parse(proxy, u"");
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(isNotFound(list.error()));
  }
}

TEST_F(ParseProxyInfo, BypassComesFirstAndAnswersDirect) {
  auto bypassed = Parse(u"c:8080", u"other.example;*.example.com");
  ASSERT_TRUE(bypassed.has_value());
  EXPECT_TRUE(bypassed->empty());
  // Even with nothing for the protocol the bypass is a final answer.
  auto no_list = Parse(nullptr, u"*.example.com");
  ASSERT_TRUE(no_list.has_value());
  EXPECT_TRUE(no_list->empty());
  auto not_matching = Parse(u"c:8080", u"other.example");
  ASSERT_TRUE(not_matching.has_value());
  EXPECT_EQ(Texts(*not_matching).size(), 1u);
}

TEST_F(ParseProxyInfo, UnusableAddressesAreSkipped) {
  testing::LogSink sink;
  // A trailing ";" gives an empty address that is dropped without a word.
  auto trailing = Parse(u"b:443;c:8080;", nullptr);
  ASSERT_TRUE(trailing.has_value());
  ASSERT_EQ(trailing->size(), 2u);
  EXPECT_EQ(lastProxy(*trailing)->Port(), 8080);
  EXPECT_TRUE(sink.Lines().empty());

  // Every address rejected: the source still answered, with nothing.
  auto rejected = Parse(u"http://user:secret@bad host:80", nullptr);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_TRUE(rejected->empty());
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(std::string(log::Tag(log::Level::kWarning)) + " Failed to parse proxy URL\"", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace korvex::api::proxy
