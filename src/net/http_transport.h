// One HTTP attempt over the platform's own stack: WinHTTP on Windows, libcurl
// elsewhere. Retries, base URLs and status checks belong to the caller; what
// lives here is the part both stacks must do alike: a deadline over the whole
// attempt, redirects (at most 10), cookies kept for the transport's life,
// gzip bodies decoded, the proxy in force, TLS always verified, and the body
// handed to a sink as it arrives so that it never has to sit in memory.
// The attempt's loop is portable (http_transport.cpp): it checks the URL,
// chooses each hop's proxy, keeps the cookies and follows redirects under
// the shared rules (http_transport_rules.h); each hop is one exchange of the
// platform's half (http_exchange.h).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvex::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;         // absolute http:// or https:// address
  // Sent with the request and again after each redirect, in this order;
  // the transport adds the User-Agent and the cookies it keeps.
  HeaderList headers;
  // Ends the attempt, wherever it is: connecting, redirecting, waiting for
  // the headers or reading the body. Not used when stall_limit is set.
  std::chrono::steady_clock::time_point deadline;
  // Bounds the attempt by its progress instead of a total: it ends only
  // when nothing has arrived for this long, in any phase, so that a large
  // body on a slow link still arrives whole.
  std::optional<std::chrono::milliseconds> stall_limit;
  // A stop asked for ends the attempt as kCancelled: looked at before each
  // hop and as bytes arrive, and at least once a second by the libcurl half.
  std::stop_token cancel;
  // The proxy of this attempt, read by ParseUsableProxyAddress: none to
  // follow the environment's proxy variables (ProxyFromEnvironment, for each
  // hop); empty text to go direct.
  std::optional<std::string> proxy;
};

// The final response, after any redirects.
struct ResponseHead {
  int status = 0;
  std::string reason;      // as received; empty when the protocol has none (HTTP/2)
  HeaderList headers;  // of the final response
};

// Receives the final response of one attempt: Start once its head is known,
// then the decoded body in pieces. An error from either ends the attempt.
// A retry calls Start again, so a sink that keeps bytes starts over there.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  [[nodiscard]] virtual Status Start(const ResponseHead& head) = 0;
  [[nodiscard]] virtual Status Write(std::span<const char> bytes) = 0;
};

struct Failure {
  enum class Kind {
    kRequest,  // the request could not be formed (address, scheme, proxy): no attempt was made
    kNetwork,  // no complete response: connection, name, proxy, TLS, deadline, redirects, body cut short
    kSink,     // the sink refused the response
    kCancelled,  // a stop was asked for through the request's token
  };
  Kind kind;
  // kRequest, kNetwork and kCancelled: `METHOD "URL": cause` (kCancelled's
  // cause in ErrorCategory::kCancelled). kSink: the sink's own error
  // unchanged, so that its text stays the caller's.
  Error error;
};

class Transport {
 public:
  // Every request carries this User-Agent.
  explicit Transport(std::string user_agent);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Makes one attempt; the sink has seen the whole body when it succeeds.
  // One request at a time per transport. A proxy that does not parse or
  // that this platform cannot use fails the attempt as kRequest: the
  // request is never sent direct instead.
  [[nodiscard]] std::expected<ResponseHead, Failure> Send(const Request& request,
                                                                  ResponseSink& sink);

  // Gives back what the transport holds between requests (its connections
  // and handle) until the next Send; cookies are kept.
  void Idle();

 private:
  struct Impl;  // the cookies and the platform's half
  std::unique_ptr<Impl> impl_;
};

// The proxy address that the conventional environment variables name for
// the URL, as written there: HTTPS_PROXY for https, HTTP_PROXY for http
// (upper case first, then lower case); empty text for none, also when the
// host is a loopback name or address or when NO_PROXY or no_proxy covers it
// (BypassListCovers with ",").
[[nodiscard]] std::string ProxyFromEnvironment(const std::string& url);

}  // namespace korvex::net
