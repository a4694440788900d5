/*
 * Turns Set-Cookie values into stored cookies and picks those that fit a request. Store cuts the
 * value at its semicolons, settles domain, path and expiry once all attributes have been read,
 * then adds, replaces or removes an entry. HeaderFor filters the same vector by expiry, host, path
 * and scheme, and sorts what is left. Both lower-case the host first, since domains are stored in
 * lower case and compared byte by byte.
 */
#include "net/cookie_jar.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace korvex::net {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIpAddress(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return IsDigit(c) || c == '.'; });
}

// RFC 6265 5.1.3.
bool DomainMatches(std::string_view host, std::string_view domain) {
  // Otherwise the domain must be a suffix that follows a dot: api.example.com matches example.com,
  // but badexample.com does not. The size test keeps the index of that dot from going below zero.
  if (host == domain) return true;
  return !IsIpAddress(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4.
std::string DefaultPath(std::string_view request_path) {
  if (!request_path.starts_with('/')) return "/";
  // The path is cut before its last slash: /app/login gives /app. For /login that would leave
  // nothing, hence the root.
  const auto last = request_path.rfind('/');
  if (last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path.empty()) request_path = "/";
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Here the request path is longer than the cookie path, so the index is in range. Cookie path
  // /api takes /api/v1 but not /apiary.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The colon (0x3a) is left out, so 08:49:37 stays one token, while 06-Nov-94 falls into three.
bool IsDelimiter(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == 0x09 || (b >= 0x20 && b <= 0x2f) || (b >= 0x3b && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
         (b >= 0x7b && b <= 0x7e);
}

// Leading digits (between min and max of them) of a token, and the rest.
std::optional<int> LeadingNumber(std::string_view token, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < token.size() && IsDigit(token[n])) ++n;
  // The whole run of digits is counted, so with a maximum of 2 the token 1994 is refused rather
  // than read as 19. Callers allow at most 4 digits, so the value fits an int.
  if (n < min || n > max) return std::nullopt;
  int value = 0;
  std::from_chars(token.data(), token.data() + n, value);
  return value;
}

// Days from 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the shifted year is 1969, era 4, yoe 369,
  // doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Fields are told apart by shape, not position: a token goes to the first field still empty that
// accepts it, tried in the order time, day, month, year. Tokens that fit none, such as GMT, are
// passed over.
std::optional<CookieJar::Clock::time_point> ParseCookieDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> hour, minute, second, day, month, year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDelimiter(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsDelimiter(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    // The time must be tried before the day, or 08:49:37 would be taken as day 8.
    if (!hour) {  // hh:mm:ss
      const auto c1 = token.find(':');
      const auto c2 = c1 == std::string_view::npos ? c1 : token.find(':', c1 + 1);
      if (c2 != std::string_view::npos) {
        const auto h = LeadingNumber(token, 1, 2);
        const auto m = LeadingNumber(token.substr(c1 + 1), 1, 2);
        const auto s = LeadingNumber(token.substr(c2 + 1), 1, 2);
        if (h && m && s) {
          hour = h, minute = m, second = s;
          continue;
        }
      }
    }
    // With the day filled by 06, the 94 of 06-Nov-94 falls through to the year.
    if (!day) {
      if (const auto d = LeadingNumber(token, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      const std::string prefix = AsciiLower(token.substr(0, 3));
      const auto it = std::find(std::begin(kMonths), std::end(kMonths), prefix);
      if (it != std::end(kMonths)) {
        month = static_cast<int>(it - std::begin(kMonths)) + 1;
        continue;
      }
    }
    if (!year) {
      if (const auto y = LeadingNumber(token, 2, 4)) {
        year = y;
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Two-digit years: 94 becomes 1994 and 69 becomes 2069.
  if (y >= 70 && y <= 99) y += 1900;
  else if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::int64_t seconds = DaysFromCivil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                               *hour * 3600 + *minute * 60 + *second;
  return CookieJar::Clock::time_point(std::chrono::seconds(seconds));
}

void CookieJar::Store(const Url& url, std::string_view set_cookie, Clock::time_point now) {
  // HeaderFor is const and merely skips expired cookies, so this is where they leave the vector.
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
  // name=value, then attributes after ";" (RFC 6265 5.2).
  const auto semicolon = set_cookie.find(';');
  const std::string_view pair = set_cookie.substr(0, semicolon);
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  Cookie cookie;
  cookie.name = std::string(TrimBlanks(pair.substr(0, equals)));
  cookie.value = std::string(TrimBlanks(pair.substr(equals + 1)));
  if (cookie.name.empty()) return;

  const std::string host = AsciiLower(url.host);
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<Clock::time_point> max_age_expiry;
  std::optional<Clock::time_point> expires;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : set_cookie.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto eq = attribute.find('=');
    const std::string_view key = TrimBlanks(attribute.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : TrimBlanks(attribute.substr(eq + 1));
    if (EqualsIgnoringCase(key, "domain")) {
      std::string_view d = value;
      if (d.starts_with('.')) d.remove_prefix(1);
      if (!d.empty()) domain = AsciiLower(d);
    } else if (EqualsIgnoringCase(key, "path")) {
      // The last Path decides: one without a leading slash also cancels an earlier valid one, and
      // the default path applies.
      if (value.starts_with('/')) path = std::string(value);
      else path.reset();
    } else if (EqualsIgnoringCase(key, "max-age")) {
      const bool negative = value.starts_with('-');
      const std::string_view digits = negative ? value.substr(1) : value;
      // A malformed value is skipped and leaves an earlier Max-Age in force.
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) continue;
      long long seconds = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      if (ec == std::errc::result_out_of_range) seconds = 10LL * 365 * 86400 * 100;
      // Zero and negative values give the earliest time point, so the cookie counts as expired
      // below and removes its match.
      max_age_expiry = (negative || seconds == 0) ? Clock::time_point::min() : now + std::chrono::seconds(seconds);
    } else if (EqualsIgnoringCase(key, "expires")) {
      if (auto date = ParseCookieDate(value)) expires = date;
    } else if (EqualsIgnoringCase(key, "secure")) {
      cookie.secure = true;
    } else if (EqualsIgnoringCase(key, "httponly")) {
      cookie.http_only = true;
    }
  }

  if (domain) {
    // A cookie for a domain that does not cover the answering host is refused.
    if (!DomainMatches(host, *domain)) return;
    cookie.domain = *domain;
    cookie.host_only = false;
  } else {
    // host_only keeps its default of true, so the cookie goes back to this exact host alone.
    cookie.domain = host;
  }
  cookie.path = path ? *path : DefaultPath(url.path);
  if (max_age_expiry) cookie.expires = max_age_expiry;  // Max-Age wins over Expires
  else if (expires) cookie.expires = expires;

  // Name, domain and path identify a cookie. host_only is not compared, so a cookie whose Domain
  // equals the host replaces a host-only one.
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  const bool expired = cookie.expires && *cookie.expires <= now;
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
      return;
    }
    cookie.created = same->created;  // a replacement keeps its place
    *same = std::move(cookie);
    return;
  }
  // With no stored match there is nothing to remove, and an expired cookie is not added.
  if (expired) return;
  cookie.created = ++counter_;
  cookies_.push_back(std::move(cookie));
}

std::string CookieJar::HeaderFor(const Url& url, Clock::time_point now) const {
  const std::string host = AsciiLower(url.host);
  const bool https = EqualsIgnoringCase(url.scheme, "https");
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.host_only ? host != c.domain : !DomainMatches(host, c.domain)) continue;
    if (!PathMatches(url.path, c.path)) continue;
    if (c.secure && !https) continue;
    // The pointers stay valid because cookies_ does not change during this call.
    matching.push_back(&c);
  }
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name + "=" + c->value;
  }
  return header;
}

}  // namespace korvex::net
