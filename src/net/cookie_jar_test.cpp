/*
 * Drives the jar through its public calls with a fixed time in place of the system clock. A table
 * covers which cookies return to which URL, a second test moves the time forward to watch expiry,
 * and a third checks the date parser against known epoch seconds. The fixed time itself comes from
 * that parser, so a parser error can show up in the other tests too.
 */
#include "net/cookie_jar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::net {
namespace {

using namespace std::chrono_literals;

// An EXPECT is used because ASSERT macros need a function that returns void; after a bad URL the
// test is marked failed and goes on with an empty one.
Url U(std::string_view text) {
  auto url = Url::Parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

// Lies between the 1970 and 2100 dates in the table, so those count as past and future whenever
// the tests run.
const CookieJar::Clock::time_point kNow = *ParseCookieDate("Tue, 15 Dec 2026 12:00:00 GMT");

TEST(CookieJar, WhichCookiesGoBack) {
  struct Case {
    std::string name;
    std::string set_from;                 // the answering URL
    std::vector<std::string> set_cookies;  // in order
    std::string request;
    std::string expected;  // Cookie header
  };
  const Case cases[] = {
      {"sent back to the same host", "http://api.example.com/x", {"a=1"}, "http://api.example.com/y", "a=1"},
      {"host-only: not to a subdomain", "http://example.com/", {"a=1"}, "http://api.example.com/", ""},
      {"host name compared without case", "http://API.example.com/", {"a=1"}, "http://api.EXAMPLE.com/", "a=1"},
      {"Domain covers subdomains", "http://api.example.com/", {"a=1; Domain=.example.com"}, "http://x.example.com/", "a=1"},
      {"Domain covers itself", "http://api.example.com/", {"a=1; Domain=example.com"}, "http://example.com/", "a=1"},
      {"Domain of another site is refused", "http://api.example.com/", {"a=1; Domain=evil.com"}, "http://evil.com/", ""},
      {"Domain of a subdomain is refused", "http://example.com/", {"a=1; Domain=api.example.com"}, "http://api.example.com/", ""},
      {"no suffix match without a dot", "http://example.com/", {"a=1; Domain=ample.com"}, "http://ample.com/", ""},
      {"IP host: Domain must equal it", "http://127.0.0.1/", {"a=1; Domain=0.0.1"}, "http://127.0.0.1/", ""},
      {"IP host, host-only", "http://127.0.0.1:8080/", {"a=1"}, "http://127.0.0.1:9090/", "a=1"},
      {"default path is the directory", "http://h/app/login", {"a=1"}, "http://h/app/data", "a=1"},
      {"default path excludes siblings", "http://h/app/login", {"a=1"}, "http://h/other", ""},
      {"Path prefix on a segment boundary", "http://h/", {"a=1; Path=/api"}, "http://h/api/v1", "a=1"},
      {"Path is not a text prefix", "http://h/", {"a=1; Path=/api"}, "http://h/apiary", ""},
      {"Path exact", "http://h/", {"a=1; Path=/api"}, "http://h/api", "a=1"},
      {"Path not starting with a slash uses the default", "http://h/d/x", {"a=1; Path=api"}, "http://h/d/y", "a=1"},
      {"Secure only over https", "https://h/", {"a=1; Secure"}, "http://h/", ""},
      {"Secure over https", "https://h/", {"a=1; Secure; HttpOnly"}, "https://h/", "a=1"},
      {"later value replaces", "http://h/", {"a=1", "a=2"}, "http://h/", "a=2"},
      {"Max-Age=0 removes", "http://h/", {"a=1", "b=2", "a=x; Max-Age=0"}, "http://h/", "b=2"},
      {"past Expires removes", "http://h/", {"a=1", "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, "http://h/", ""},
      {"future Expires keeps", "http://h/", {"a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT"}, "http://h/", "a=1"},
      {"Max-Age wins over Expires", "http://h/", {"a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, "http://h/", "a=1"},
      {"negative Max-Age", "http://h/", {"a=1; Max-Age=-5"}, "http://h/", ""},
      {"longer paths first, then older", "http://h/", {"b=2", "c=3; Path=/a/b", "a=1"}, "http://h/a/b/c", "c=3; b=2; a=1"},
      {"same name, different paths, both kept", "http://h/", {"a=1", "a=2; Path=/x"}, "http://h/x", "a=2; a=1"},
      {"spaces trimmed, empty value kept", "http://h/", {"  a = 1 ; path=/", "e="}, "http://h/", "a=1; e="},
      {"no '=' or no name is ignored", "http://h/", {"garbage", "=x"}, "http://h/", ""},
      {"attribute names without case", "http://h/", {"a=1; PATH=/p; SECURE"}, "https://h/p", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new jar for each row, so no cookie carries over from the row before.
    CookieJar jar;
    // Storing in order matters: the replacing and removing rows need the earlier cookie to be
    // there already.
    for (const auto& set : c.set_cookies) jar.Store(U(c.set_from), set, kNow);
    EXPECT_EQ(jar.HeaderFor(U(c.request), kNow), c.expected);
  }
}

TEST(CookieJar, ExpiresWithTime) {
  CookieJar jar;
  jar.Store(U("http://h/"), "short=1; Max-Age=10", kNow);
  jar.Store(U("http://h/"), "session=2", kNow);
  EXPECT_EQ(jar.HeaderFor(U("http://h/"), kNow + 9s), "short=1; session=2");
  // Expiry is inclusive: with Max-Age=10 the cookie is sent at 9 seconds and gone at exactly 10.
  EXPECT_EQ(jar.HeaderFor(U("http://h/"), kNow + 10s), "session=2");
  // Reading left the expired cookie in the vector; this Store drops it before adding its own,
  // which leaves session and other.
  jar.Store(U("http://h/"), "other=3", kNow + 11s);
  EXPECT_EQ(jar.size(), 2u);  // the expired one is gone for good
}

TEST(CookieJar, ParsesCookieDates) {
  const auto epoch = [](std::int64_t s) { return CookieJar::Clock::time_point(std::chrono::seconds(s)); };
  // The first three rows write one moment in three forms, so they share a value. The 2069 row uses
  // a four-digit year, and the 2028 row falls on a leap day.
  const std::pair<std::string, std::int64_t> good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"06 nov 2069 08:49:37", 3150953377},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
  };
  for (const auto& [text, seconds] : good) {
    SCOPED_TRACE(text);
    const auto date = ParseCookieDate(text);
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(*date, epoch(seconds));
  }
  // These fail for different reasons: the first three lack needed fields, 32 is read as a day but
  // is out of range, hour 24 is past 23, and 1500 is below the lowest year, 1601.
  for (const char* text : {"", "tomorrow", "Sun, 06 Nov 1994", "Sun, 32 Nov 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 24:00:00 GMT", "06 Nov 1500 00:00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseCookieDate(text).has_value());
  }
}

}  // namespace
}  // namespace korvex::net
