// The seam between the transport's request loop (http_transport.cpp) and
// the platform's half (libcurl or WinHTTP). The loop decides all that both
// stacks must do alike: which URLs may be asked for, the stop and the
// deadline before each hop, each hop's proxy, redirects and cookies. A half
// makes one exchange: one request out, its one response in, following no
// redirect and keeping no cookie.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "net/http_transport.h"
#include "net/proxy_address.h"
#include "net/url.h"

namespace korvex::net {

// One request as it goes out.
struct ExchangeRequest {
  std::string method;  // never empty
  Url url;             // fit for a request (CheckRequestUrl)
  std::string url_text;  // the same as text
  // Sent as they are, in this order; the half adds the User-Agent and what
  // its stack needs (an Accept-Encoding it decodes).
  HeaderList headers;
  std::optional<ProxyAddress> proxy;  // none: direct
  // The request's limits, as on Request: the deadline unless stall_limit.
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::chrono::milliseconds> stall_limit;
  std::stop_token cancel;
};

// Receives the one response of an exchange: its head once it is final (an
// interim response or a proxy's answer to CONNECT never comes here), then
// its body, decoded, in pieces. An error from either ends the exchange.
class ExchangeSink {
 public:
  enum class BodyUse {
    kDeliver,  // every piece to Write
    kDrop,     // nobody's (a redirect's): read and dropped, or left unread
  };
  virtual ~ExchangeSink() = default;
  [[nodiscard]] virtual Result<BodyUse> Head(const ResponseHead& head) = 0;
  [[nodiscard]] virtual Status Write(std::span<const char> bytes) = 0;
};

// Why an exchange ended without a whole response. kSink: the sink's own
// error, unchanged. Any other kind: the cause alone, which the loop words
// for the caller's request (MakeFailure).
struct ExchangeFailure {
  Failure::Kind kind;
  Error cause;
};

// The platform's half of one transport: the library, its handles and its
// connections, kept between exchanges.
class Exchanger {
 public:
  explicit Exchanger(std::string user_agent);  // every request carries it
  ~Exchanger();
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  // Sends the request once and hands its response to the sink. When it
  // succeeds, the sink has seen the head and, unless it dropped it, the
  // whole body. The stop and the limits hold in every phase.
  [[nodiscard]] std::expected<void, ExchangeFailure> Exchange(const ExchangeRequest& request, ExchangeSink& sink);

  // Gives back what is held between requests until the next exchange.
  void Idle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex::net
