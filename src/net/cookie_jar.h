// Cookies kept in memory for the life of one transport: what Set-Cookie
// headers store and which cookies go back with a request (RFC 6265, without
// a public-suffix list: the backend is one known host).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace korvex::net {

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Stores, replaces or (when already expired) removes the cookie of one
  // Set-Cookie value received in answer to `url`. A value that does not
  // parse, or whose Domain does not cover the request's host, is ignored.
  void Store(const Url& url, std::string_view set_cookie, Clock::time_point now = Clock::now());

  // The Cookie header value for a request to `url` ("a=1; b=2"), empty when
  // no cookie applies. Longer paths come first, then older cookies.
  [[nodiscard]] std::string HeaderFor(const Url& url, Clock::time_point now = Clock::now()) const;

  [[nodiscard]] std::size_t size() const { return cookies_.size(); }

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    bool host_only = true;
    std::string path;
    bool secure = false;
    bool http_only = false;
    std::optional<Clock::time_point> expires;  // none: for the jar's life
    std::uint64_t created = 0;  // order of storing
  };
  std::vector<Cookie> cookies_;
  std::uint64_t counter_ = 0;
};

// A cookie date (RFC 6265 5.1.1: "Sun, 06 Nov 1994 08:49:37 GMT" and the
// older forms); none when it does not parse.
[[nodiscard]] std::optional<CookieJar::Clock::time_point> ParseCookieDate(std::string_view text);

}  // namespace korvex::net
