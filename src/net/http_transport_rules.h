// What both halves of the transport decide alike, so that libcurl and
// WinHTTP cannot drift apart: which URLs may be asked for, where a redirect
// leads and with which method, how a failure names its request, and what a
// response's head says of its body's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_transport.h"
#include "net/url.h"

namespace korvex::net {

inline constexpr int kMaxRedirects = 10;

// The value of the first field of that name, without regard to case.
[[nodiscard]] std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

// A URL fit for a request: http or https, with a host, and a port from 1 to
// 65535 when one is written. User information may be there: it is the
// caller's, and failures never show it.
[[nodiscard]] Status CheckRequestUrl(const Url& url);

// Whether a response hands the attempt on: 301, 302, 303, 307 or 308 with a
// Location. Any other response is the final one, a redirect without a
// Location too; only the final one reaches the sink.
[[nodiscard]] bool IsFollowedRedirect(int status, const HeaderList& headers);

// The request a redirect leads to.
struct NextHop {
  Url url;  // the Location read against the URL redirected from, without its fragment
  std::string url_text;  // the same as text
  std::string method;    // GET, unless 307 or 308 keep the method; HEAD stays HEAD
};

// After a response of `status` with `headers` to `method` at `from`, with
// `redirects` redirects followed so far: none for the final response, else
// the next hop. The attempt ends, as a network failure, at the 11th
// redirect, at a Location that does not resolve or names no URL fit for a
// request, and at a move from https to anything else: what came over TLS
// never sends the request on in the clear.
[[nodiscard]] Result<std::optional<NextHop>> FollowRedirect(const Url& from, std::string_view method, int status,
                                                            const HeaderList& headers, int redirects);

// The failure of an attempt at `request`: `METHOD "URL": cause`, the URL
// and the cause without user information (a library's words may quote an
// address too). A cancelled attempt's cause is ErrorCategory::kCancelled,
// so that the category survives what callers mark on the whole error.
[[nodiscard]] Failure MakeFailure(Failure::Kind kind, const Request& request, Error cause);

// The Content-Length of a head: none when there is none or it is not a
// decimal number.
[[nodiscard]] std::optional<std::uint64_t> ContentLength(const HeaderList& headers);

// The length the head announces for the body as a sink receives it: the
// Content-Length, unless the body is encoded (its length on the wire says
// nothing of its decoded size).
[[nodiscard]] std::optional<std::uint64_t> AnnouncedBodyLength(const ResponseHead& head);

// Holds a body to the most bytes its receiver takes, so that no answer can
// fill a disk or the memory: a head announcing more is refused before a
// byte arrives, and a body growing past the limit at the piece that would
// take it there, before that piece is kept.
class BodyLimit {
 public:
  explicit BodyLimit(std::uint64_t limit) : limit_(limit) {}

  // Starts a new response (a retry starts over): false when its head
  // announces more than the limit.
  [[nodiscard]] bool Start(const ResponseHead& head);
  // Counts a piece: false, counting nothing, when it would take the body
  // past the limit.
  [[nodiscard]] bool Admit(std::size_t bytes);

  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
};

}  // namespace korvex::net
