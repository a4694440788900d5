#include "net/proxy/winhttp_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/proxy/contract_texts.h"
#include "net/proxy/discovery.h"
#include "net/proxy/url_parts.h"
#include "support/log_sink.h"

namespace korvex::proxy {
namespace {

TEST(AddressesForProtocol, InOrder) {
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
    EXPECT_EQ(AddressesForProtocol(c.protocol, c.text), c.want) << c.name;
  }
}

class WinHttpAnswer : public ::testing::Test {
 protected:
  static Result<ProxyList> Read(std::string_view proxy, std::string_view bypass,
                                std::string_view target = "https://backend.example.com/api") {
    return ReadWinHttpAnswer(contract::kSourceNamedProxy, "https", ParseTargetUrl(target, "https"), proxy, bypass);
  }
};

TEST_F(WinHttpAnswer, ListsTheProxiesAndTheLastIsTheAnswer) {
  auto list = Read("http=a:80;https=b:443;c:8080", "");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // No scheme is supplied for an address without one.
  EXPECT_EQ((*list)[0].Protocol(), "");
  EXPECT_EQ((*list)[0].Source(), "WinHTTP:NamedProxy");
  EXPECT_EQ((*list)[0].Host(), "b");
  EXPECT_EQ((*list)[0].Port(), 443);
  ASSERT_TRUE(LastProxy(*list));
  EXPECT_EQ(LastProxy(*list)->Host(), "c");
  EXPECT_EQ(LastProxy(*list)->Port(), 8080);
  EXPECT_EQ(LastProxy(ProxyList{}), std::nullopt);
}

TEST_F(WinHttpAnswer, NothingForTheProtocolIsNotFound) {
  for (const char* proxy : {"", "  ", "HTTPS=b:443", "http=a:80"}) {
    auto list = Read(proxy, "");
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(IsNotFound(list.error()));
  }
}

TEST_F(WinHttpAnswer, BypassComesFirstAndAnswersDirect) {
  auto bypassed = Read("c:8080", "other.example;*.example.com");
  ASSERT_TRUE(bypassed.has_value());
  EXPECT_TRUE(bypassed->empty());
  // Even with nothing for the protocol the bypass is a final answer.
  auto no_list = Read("", "*.example.com");
  ASSERT_TRUE(no_list.has_value());
  EXPECT_TRUE(no_list->empty());
  auto not_matching = Read("c:8080", "other.example");
  ASSERT_TRUE(not_matching.has_value());
  EXPECT_EQ(not_matching->size(), 1u);
}

TEST_F(WinHttpAnswer, UnusableAddressesAreSkipped) {
  testing::LogSink sink;
  // A trailing ";" gives an empty address that is dropped without a word.
  auto trailing = Read("b:443;c:8080;", "");
  ASSERT_TRUE(trailing.has_value());
  ASSERT_EQ(trailing->size(), 2u);
  EXPECT_EQ(LastProxy(*trailing)->Port(), 8080);
  EXPECT_TRUE(sink.Lines().empty());

  // Every address rejected: the source still answered, with nothing.
  auto rejected = Read("http://user:secret@bad host:80", "");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_TRUE(rejected->empty());
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(std::string(log::Tag(log::Level::kWarning)) + " Failed to parse proxy URL\"", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace korvex::proxy
