#include "net/http_transport_rules.h"

#include <utility>

#include "base/strings.h"

namespace korvex::net {

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

Status CheckRequestUrl(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail("scheme " + Quote(url.scheme) + " is neither http nor https");
  }
  if (url.host.empty()) return Fail("the URL has no host");
  if (const auto port = url.PortNumber(); !port || *port == 0) {
    return Fail("port " + Quote(url.port) + " is out of range");
  }
  return {};
}

bool IsFollowedRedirect(int status, const HeaderList& headers) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && FindHeader(headers, "Location").has_value();
}

Result<std::optional<NextHop>> FollowRedirect(const Url& from, std::string_view method, int status,
                                              const HeaderList& headers, int redirects) {
  if (!IsFollowedRedirect(status, headers)) return std::optional<NextHop>();
  if (redirects >= kMaxRedirects) return Fail("more than 10 redirects");
  auto next = ResolveReference(from, *FindHeader(headers, "Location"));
  if (!next) return Fail(next.error());
  next->fragment.clear();
  if (auto fit = CheckRequestUrl(*next); !fit) return Fail(fit.error());
  if (from.scheme == "https" && next->scheme != "https") return Fail("a redirect from https to http is refused");
  NextHop hop{.url = std::move(*next)};
  hop.url_text = hop.url.ToString();
  hop.method = status == 307 || status == 308 || method == "HEAD" ? std::string(method) : std::string("GET");
  return hop;
}

Failure MakeFailure(Failure::Kind kind, const Request& request, Error cause) {
  if (std::string shown = MaskUserinfoInText(cause.message()); shown != cause.message()) {
    cause = cause.code() != 0 ? Error::System(cause.code(), std::move(shown)) : Error(std::move(shown));
  }
  if (kind == Failure::Kind::kCancelled) cause = std::move(cause).In(ErrorCategory::kCancelled);
  return Failure{kind, Error::Wrap(request.method + " " + Quote(MaskUserinfo(request.url)), std::move(cause))};
}

std::optional<std::uint64_t> ContentLength(const HeaderList& headers) {
  const auto value = FindHeader(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;  // no length a body can have
    length = length * 10 + digit;
  }
  return length;
}

std::optional<std::uint64_t> AnnouncedBodyLength(const ResponseHead& head) {
  if (FindHeader(head.headers, "Content-Encoding")) return std::nullopt;
  return ContentLength(head.headers);
}

bool BodyLimit::Start(const ResponseHead& head) {
  size_ = 0;
  const auto announced = AnnouncedBodyLength(head);
  return !announced || *announced <= limit_;
}

bool BodyLimit::Admit(std::size_t bytes) {
  if (bytes > limit_ - size_) return false;
  size_ += bytes;
  return true;
}

}  // namespace korvex::net
