#include "net/http_transport_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::net {
namespace {

Url Parsed(std::string_view text) {
  auto url = Url::Parse(text);
  EXPECT_TRUE(url.has_value()) << url.error().message();
  return url.value_or(Url{});
}

TEST(TransportRules, RequestUrls) {
  const struct {
    std::string_view url;
    std::string_view error;  // empty: fit for a request
  } kCases[] = {
      {"http://h/", ""},
      {"HTTPS://h:443/x", ""},
      {"http://u:p@h:00080/", ""},
      {"http://[::1]:65535/", ""},
      {"ftp://h/", R"(scheme "ftp" is neither http nor https)"},
      {"mailto:a@b", R"(scheme "mailto" is neither http nor https)"},
      {"/relative", R"(scheme "" is neither http nor https)"},
      {"http://", "the URL has no host"},
      {"http://:80/", "the URL has no host"},
      {"http://h:0/", R"(port "0" is out of range)"},
      {"http://h:65536/", R"(port "65536" is out of range)"},
      {"http://h:000000/", R"(port "000000" is out of range)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url));
    const auto fit = CheckRequestUrl(Parsed(c.url));
    if (c.error.empty()) {
      EXPECT_TRUE(fit.has_value()) << fit.error().message();
    } else {
      ASSERT_FALSE(fit.has_value());
      EXPECT_EQ(fit.error().message(), c.error);
    }
  }
}

TEST(TransportRules, WhichResponsesAreFollowedAndWithWhichMethod) {
  const struct {
    int status;
    std::string_view method;
    std::optional<std::string_view> method_after;  // none: the final response
  } kCases[] = {
      {301, "GET", "GET"},   {302, "GET", "GET"},    {303, "GET", "GET"},   {307, "GET", "GET"},
      {308, "GET", "GET"},   {301, "POST", "GET"},   {302, "POST", "GET"},  {303, "POST", "GET"},
      {307, "POST", "POST"}, {308, "POST", "POST"},  {303, "PUT", "GET"},   {307, "PUT", "PUT"},
      {301, "HEAD", "HEAD"}, {303, "HEAD", "HEAD"},
      {300, "GET", std::nullopt}, {304, "GET", std::nullopt}, {305, "GET", std::nullopt},
      {200, "GET", std::nullopt}, {201, "POST", std::nullopt}, {404, "GET", std::nullopt},
  };
  const Url from = Parsed("http://h/a/b");
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.method));
    const HeaderList headers = {{"location", "/next"}};
    EXPECT_EQ(IsFollowedRedirect(c.status, headers), c.method_after.has_value());
    const auto next = FollowRedirect(from, c.method, c.status, headers, 0);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_EQ(next->has_value(), c.method_after.has_value());
    if (*next) EXPECT_EQ((*next)->method, *c.method_after);
  }
  // Without a Location a redirect is the final response.
  EXPECT_FALSE(IsFollowedRedirect(302, {{"Content-Type", "text/plain"}}));
  const auto final = FollowRedirect(from, "GET", 302, {}, 0);
  ASSERT_TRUE(final.has_value());
  EXPECT_FALSE(final->has_value());
}

TEST(TransportRules, WhereARedirectLeads) {
  const struct {
    std::string_view from;
    std::string_view location;
    std::string_view to;  // empty: the error below
    std::string_view error = "";
  } kCases[] = {
      {"http://h/a/b/start", "../c/next?x=1", "http://h/a/c/next?x=1"},
      {"http://h/a/b", "/final#part", "http://h/final"},
      {"http://h/a?q=1", "?q=2", "http://h/a?q=2"},
      {"http://u:p@h:8080/a", "b", "http://u:p@h:8080/b"},
      {"http://h/a", "//other:81/x", "http://other:81/x"},
      {"http://h/a", "https://s/x", "https://s/x"},
      {"https://h/a", "https://s/x", "https://s/x"},
      {"https://h/a", "/same-scheme", "https://h/same-scheme"},
      {"https://h/a", "http://h/a", "", "a redirect from https to http is refused"},
      {"https://h/a", "HTTP://h/a", "", "a redirect from https to http is refused"},
      {"http://h/a", "ftp://h/file", "", R"(scheme "ftp" is neither http nor https)"},
      {"https://h/a", "ftp://h/file", "", R"(scheme "ftp" is neither http nor https)"},
      {"http://h/a", "http://h:0/", "", R"(port "0" is out of range)"},
      {"http://h/a", "http://h:99999/", "", R"(port "99999" is out of range)"},
      {"http://h/a", "http:///nohost", "", "the URL has no host"},
      {"http://h/a", "http://h/%zz", "", R"(invalid URL "http://h/%zz": "%zz" is not a valid escape)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.location));
    const auto next = FollowRedirect(Parsed(c.from), "GET", 302, {{"Location", std::string(c.location)}}, 0);
    if (c.to.empty()) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->url_text, c.to);
    EXPECT_EQ((*next)->url.ToString(), c.to);
    EXPECT_TRUE((*next)->url.fragment.empty());
  }
}

TEST(TransportRules, TenRedirectsAreFollowedAndTheEleventhEndsTheAttempt) {
  const Url from = Parsed("http://h/");
  const HeaderList headers = {{"Location", "/again"}};
  const auto tenth = FollowRedirect(from, "GET", 302, headers, kMaxRedirects - 1);
  ASSERT_TRUE(tenth.has_value());
  EXPECT_TRUE(tenth->has_value());
  const auto eleventh = FollowRedirect(from, "GET", 302, headers, kMaxRedirects);
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_EQ(eleventh.error().message(), "more than 10 redirects");
  // The count ends only redirects: a final response after ten is the answer.
  const auto answer = FollowRedirect(from, "GET", 200, headers, kMaxRedirects);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST(TransportRules, FailuresNameTheRequestWithoutUserInformation) {
  const Request request{.method = "GET", .url = "http://user:s3cret@h/x"};
  const Failure network =
      MakeFailure(Failure::Kind::kNetwork, request, Error::System(12029, "cannot reach http://u:pw@proxy:1 now"));
  EXPECT_EQ(network.error.message(),
            R"(GET "http://<username>:<password>@h/x": cannot reach http://<username>:<password>@proxy:1 now)");
  EXPECT_EQ(network.error.code(), 12029u);  // the number survives the masking
  EXPECT_FALSE(network.error.IsCancelled());

  const Failure cancelled = MakeFailure(Failure::Kind::kCancelled, request, Error("cancelled"));
  EXPECT_EQ(cancelled.error.message(), R"(GET "http://<username>:<password>@h/x": cancelled)");
  // Callers mark the whole error (the client: kTransient); the cause keeps its category.
  const Error marked = Error(cancelled.error).In(ErrorCategory::kTransient);
  EXPECT_TRUE(marked.IsCancelled());
  EXPECT_TRUE(marked.IsIn(ErrorCategory::kTransient));
}

TEST(TransportRules, AnnouncedLengths) {
  const struct {
    HeaderList headers;
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> announced;
  } kCases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"Content-Length", "0"}}, 0, 0},
      {{{"content-length", "1048576"}}, 1048576, 1048576},
      {{{"Content-Length", "18446744073709551615"}}, UINT64_MAX, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt, std::nullopt},
      {{{"Content-Length", "+5"}}, std::nullopt, std::nullopt},
      {{{"Content-Length", "12abc"}}, std::nullopt, std::nullopt},
      {{{"Content-Length", "1 2"}}, std::nullopt, std::nullopt},
      // An encoded body's length on the wire says nothing of what the sink gets.
      {{{"Content-Encoding", "gzip"}, {"Content-Length", "100"}}, 100, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers.back().second);
    EXPECT_EQ(ContentLength(c.headers), c.length);
    EXPECT_EQ(AnnouncedBodyLength(ResponseHead{.status = 200, .headers = c.headers}), c.announced);
  }
}

TEST(TransportRules, ABodyLimitRefusesAnAnnouncementOrAPieceThatGoesPastIt) {
  BodyLimit limit(100);
  EXPECT_TRUE(limit.Start(ResponseHead{.status = 200, .headers = {{"Content-Length", "100"}}}));
  EXPECT_FALSE(limit.Start(ResponseHead{.status = 200, .headers = {{"Content-Length", "101"}}}));
  // Unannounced or encoded: only what arrives can tell.
  ASSERT_TRUE(limit.Start(ResponseHead{.status = 200, .headers = {{"Content-Encoding", "gzip"}, {"Content-Length", "1"}}}));
  EXPECT_TRUE(limit.Admit(60));
  EXPECT_TRUE(limit.Admit(40));
  EXPECT_EQ(limit.size(), 100u);
  EXPECT_TRUE(limit.Admit(0));
  EXPECT_FALSE(limit.Admit(1));
  EXPECT_EQ(limit.size(), 100u);  // the refused piece is not counted

  // A retry starts over; a piece far past the limit cannot wrap the count.
  ASSERT_TRUE(limit.Start(ResponseHead{.status = 200}));
  EXPECT_EQ(limit.size(), 0u);
  EXPECT_TRUE(limit.Admit(99));
  EXPECT_FALSE(limit.Admit(SIZE_MAX));
  EXPECT_TRUE(limit.Admit(1));
}

}  // namespace
}  // namespace korvex::net
