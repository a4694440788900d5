// The portable part of the transport: the attempt's loop over the hops of
// a request, each one exchange of the platform's half, and which proxy the
// environment names.
#include "net/http_transport.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/environment.h"
#include "base/strings.h"
#include "net/cookie_jar.h"
#include "net/http_exchange.h"
#include "net/http_transport_rules.h"
#include "net/ip_address.h"
#include "net/proxy_address.h"
#include "net/proxy_bypass.h"
#include "net/url.h"

namespace korvex::net {
namespace {

// The first of the names that is set and not empty.
std::string FirstSet(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Set but empty counts as unset, so an empty HTTPS_PROXY still lets https_proxy decide.
    if (auto value = GetEnv(name); value && !value->empty()) return *value;
  }
  return {};
}

// One hop's response on its way to the caller: its cookies go to the jar,
// a redirect's head stays here and its body is dropped, the final head and
// body go to the caller's sink.
class HopReceiver : public ExchangeSink {
 public:
  HopReceiver(ResponseSink& sink, CookieJar& cookies, const Url& url) : sink_(sink), cookies_(cookies), url_(url) {}

  Result<BodyUse> Head(const ResponseHead& head) override {
    for (const auto& [name, value] : head.headers) {
      if (EqualsIgnoringCase(name, "Set-Cookie")) cookies_.Store(url_, value);
    }
    head_ = head;
    redirected_ = IsFollowedRedirect(head.status, head.headers);
    if (redirected_) return BodyUse::kDrop;
    if (auto started = sink_.Start(head); !started) return Fail(started.error());
    return BodyUse::kDeliver;
  }
  Status Write(std::span<const char> bytes) override { return sink_.Write(bytes); }

  [[nodiscard]] bool redirected() const { return redirected_; }
  [[nodiscard]] ResponseHead& head() { return head_; }

 private:
  ResponseSink& sink_;
  CookieJar& cookies_;
  const Url& url_;
  ResponseHead head_;
  bool redirected_ = false;
};

}  // namespace

struct Transport::Impl {
  explicit Impl(std::string user_agent) : exchanger(std::move(user_agent)) {}
  CookieJar cookies;  // for the transport's life, whatever the proxy of each hop
  Exchanger exchanger;
};

Transport::Transport(std::string user_agent) : impl_(std::make_unique<Impl>(std::move(user_agent))) {}
Transport::~Transport() = default;

void Transport::Idle() { impl_->exchanger.Idle(); }

std::expected<ResponseHead, Failure> Transport::Send(const Request& request, ResponseSink& sink) {
  // Every failure names the request as the caller made it, whatever hop failed.
  const auto failed = [&request](Failure::Kind kind, Error cause) {
    return std::unexpected(MakeFailure(kind, request, std::move(cause)));
  };
  auto url = Url::Parse(request.url);
  if (!url) return failed(Failure::Kind::kRequest, url.error());
  if (auto fit = CheckRequestUrl(*url); !fit) return failed(Failure::Kind::kRequest, fit.error());
  if (!request.stall_limit && request.deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(1)) {
    return failed(Failure::Kind::kNetwork, Error("deadline exceeded before the request"));
  }

  NextHop hop{.url = std::move(*url),
              .url_text = request.url,
              .method = request.method.empty() ? std::string("GET") : request.method};
  for (int redirects = 0;; ++redirects) {
    if (request.cancel.stop_requested()) return failed(Failure::Kind::kCancelled, Error("cancelled"));
    // Asked afresh for each hop: a redirect to another host may take another
    // proxy. A proxy that cannot be used is never replaced by going direct.
    std::optional<ProxyAddress> proxy;
    if (const std::string text = request.proxy ? *request.proxy : ProxyFromEnvironment(hop.url_text);
        !text.empty()) {
      auto usable = ParseUsableProxyAddress(text);
      if (!usable) return failed(Failure::Kind::kRequest, usable.error());
      proxy = std::move(*usable);
    }
    ExchangeRequest exchange{.method = hop.method,
                             .url = hop.url,
                             .url_text = hop.url_text,
                             .headers = request.headers,
                             .proxy = std::move(proxy),
                             .deadline = request.deadline,
                             .stall_limit = request.stall_limit,
                             .cancel = request.cancel};
    if (std::string cookie = impl_->cookies.HeaderFor(hop.url); !cookie.empty()) {
      exchange.headers.emplace_back("Cookie", std::move(cookie));
    }

    HopReceiver receiver(sink, impl_->cookies, hop.url);
    if (auto done = impl_->exchanger.Exchange(exchange, receiver); !done) {
      // The sink's own error goes back unchanged: its text is the caller's.
      if (done.error().kind == Failure::Kind::kSink) {
        return std::unexpected(Failure{Failure::Kind::kSink, std::move(done.error().cause)});
      }
      return failed(done.error().kind, std::move(done.error().cause));
    }
    if (!receiver.redirected()) return std::move(receiver.head());
    auto next = FollowRedirect(hop.url, hop.method, receiver.head().status, receiver.head().headers, redirects);
    if (!next) return failed(Failure::Kind::kNetwork, next.error());
    hop = std::move(**next);
  }
}

std::string ProxyFromEnvironment(const std::string& url) {
  auto parsed = Url::Parse(url);
  if (!parsed) return {};
  const std::string scheme = AsciiLower(parsed->scheme);
  std::string proxy;
  if (scheme == "https") {
    proxy = FirstSet({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    proxy = FirstSet({"HTTP_PROXY", "http_proxy"});
  }
  if (proxy.empty() || IsLoopbackHost(AsciiLower(parsed->host))) return {};
  // As written: a bypass entry's port compares as text.
  const std::string port = parsed->port.empty() ? std::to_string(DefaultPort(scheme)) : parsed->port;
  for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
    const std::string list = GetEnv(name).value_or("");
    if (!list.empty() && BypassListCovers(list, ",", parsed->host, port)) return {};
  }
  return proxy;
}

}  // namespace korvex::net
