// libcurl half of the transport. One easy handle keeps the connections and
// the in-memory cookie engine between requests; Idle gives the handle and
// the library back, keeping the cookies for the next handle. curl's own
// redirects are off: Send goes hop by hop as the WinHTTP half does, each
// hop with the proxy in force for its URL and the cookies the engine took
// from the hops before.
#include "net/curl_library_posix.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_transport.h"
#include "base/strings.h"
#include "net/http_transport_rules.h"
#include "net/proxy_address.h"
#include "net/url.h"

namespace korvex::net {
namespace {

constexpr long kConnectLimitMs = 30'000;
constexpr long kKeepAliveSeconds = 30;

// A curl_slist, freed through the loaded library.
class Slist {
 public:
  explicit Slist(const CurlApi& api, curl_slist* list = nullptr) : api_(api), list_(list) {}
  ~Slist() {
    if (list_ != nullptr) api_.slist_free_all(list_);
  }
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  [[nodiscard]] curl_slist* get() const { return list_; }
  // False when out of memory; the list is unchanged then.
  [[nodiscard]] bool Append(const std::string& line) {
    curl_slist* appended = api_.slist_append(list_, line.c_str());
    if (appended == nullptr) return false;
    list_ = appended;
    return true;
  }

 private:
  const CurlApi& api_;
  curl_slist* list_;
};

// State of one hop, reached from curl's callbacks.
struct Hop {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  ResponseHead head;  // of the response being received; reset at each status line
  bool started = false;
  std::optional<Error> sink_error;

  // Progress, for a stall limit and a stop.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::stop_token cancel;
  curl_off_t moved = 0;  // bytes down and up so far
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::optional<Failure::Kind> aborted;  // why OnProgress ended the transfer
  std::string abort_cause;

  // A redirect's body is not the caller's: dropped as it arrives.
  [[nodiscard]] bool Redirected() const { return IsFollowedRedirect(head.status, head.headers); }

  // The head is final once body bytes of a response that is not followed
  // arrive, or the transfer ended with one.
  bool Start() {
    if (started) return true;
    started = true;
    long code = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    if (auto begun = sink->Start(head); !begun) {
      sink_error = begun.error();
      return false;
    }
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view line = TrimSpace(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one, a proxy's CONNECT answer or a redirect.
    hop->head = ResponseHead{};
    const auto code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      const std::string_view code = line.substr(code_at + 1, 3);
      if (std::from_chars(code.data(), code.data() + code.size(), hop->head.status).ec != std::errc()) {
        hop->head.status = 0;
      }
      const auto reason_at = line.find(' ', code_at + 1);
      if (reason_at != std::string_view::npos) hop->head.reason = std::string(TrimSpace(line.substr(reason_at)));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop->head.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->Redirected()) return size * count;
  if (!hop->Start()) return 0;
  if (auto written = hop->sink->Write({data, size * count}); !written) {
    hop->sink_error = written.error();
    return 0;  // curl ends the transfer with a write error
  }
  return size * count;
}

// curl calls this at least once a second, also while nothing arrives.
int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->cancel.stop_requested()) {
    hop->aborted = Failure::Kind::kCancelled;
    hop->abort_cause = "cancelled";
    return 1;
  }
  if (!hop->stall_limit) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (down + up != hop->moved) {
    hop->moved = down + up;
    hop->last_progress = now;
  } else if (now - hop->last_progress >= *hop->stall_limit) {
    hop->aborted = Failure::Kind::kNetwork;
    hop->abort_cause = "nothing arrived for " + std::to_string(hop->stall_limit->count()) + " ms";
    return 1;
  }
  return 0;
}

std::unexpected<Failure> Failed(Failure::Kind kind, const Request& request, std::string_view cause) {
  return std::unexpected(MakeFailure(kind, request, Error(std::string(cause))));
}

constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

}  // namespace

std::span<const std::string_view> SupportedProxySchemes() { return kProxySchemes; }

struct Transport::Impl {
  std::string user_agent;
  const CurlApi* curl = nullptr;  // once a handle was made
  CURL* easy = nullptr;
  std::vector<std::string> cookies;  // the cookie engine's, kept while idle

  ~Impl() { Drop(); }

  // The handle, made with the library's load when there is none.
  Result<CURL*> Easy();
  // Keeps the cookies, then gives the handle back.
  void Drop();

  // One hop's response: the final one, whose body went to the sink, or a
  // redirect's head, its body dropped.
  struct Response {
    ResponseHead head;
    bool final = false;
  };
  // The request to one hop's URL, with the proxy in force for it.
  std::expected<Response, Failure> Exchange(const Request& request, const NextHop& target, ResponseSink& sink);
};

Result<CURL*> Transport::Impl::Easy() {
  if (easy != nullptr) return easy;
  auto loaded = LoadCurl();
  if (!loaded) return Fail(loaded.error());
  curl = *loaded;
  const CurlApi& api = *curl;
  easy = api.easy_init();
  if (easy == nullptr) return Fail("the HTTP library could not start");
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the in-memory cookie engine, nothing read
  for (const std::string& cookie : cookies) api.easy_setopt(easy, CURLOPT_COOKIELIST, cookie.c_str());
  cookies.clear();
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop by Send, under the rules both halves
  // share, not by curl's own.
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can decode, gzip included
  api.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  api.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  api.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  api.easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  // Larger reads than the 16 KiB default: fewer writes to the sink.
  api.easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  return easy;
}

void Transport::Impl::Drop() {
  if (easy == nullptr) return;
  const CurlApi& api = *curl;
  curl_slist* list = nullptr;
  if (api.easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (curl_slist* item = list; item != nullptr; item = item->next) cookies.emplace_back(item->data);
    api.slist_free_all(list);
  }
  api.easy_cleanup(easy);
  easy = nullptr;
}

Transport::Transport(std::string user_agent) : impl_(std::make_unique<Impl>()) {
  impl_->user_agent = std::move(user_agent);
}

Transport::~Transport() = default;

void Transport::Idle() { impl_->Drop(); }

std::expected<ResponseHead, Failure> Transport::Send(const Request& request, ResponseSink& sink) {
  auto url = Url::Parse(request.url);
  if (!url) return Failed(Failure::Kind::kRequest, request, url.error().message());
  if (auto fit = CheckRequestUrl(*url); !fit) return Failed(Failure::Kind::kRequest, request, fit.error().message());
  if (!request.stall_limit && request.deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(1)) {
    return Failed(Failure::Kind::kNetwork, request, "deadline exceeded before the request");
  }
  if (request.cancel.stop_requested()) return Failed(Failure::Kind::kCancelled, request, "cancelled");
  auto handle = impl_->Easy();
  if (!handle) return Failed(Failure::Kind::kRequest, request, handle.error().message());

  NextHop target{.url = std::move(*url),
                 .url_text = request.url,
                 .method = request.method.empty() ? std::string("GET") : request.method};
  for (int redirects = 0;; ++redirects) {
    auto response = impl_->Exchange(request, target, sink);
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->final) return std::move(response->head);
    auto next = FollowRedirect(target.url, target.method, response->head.status, response->head.headers, redirects);
    if (!next) return Failed(Failure::Kind::kNetwork, request, next.error().message());
    target = std::move(**next);
  }
}

std::expected<Transport::Impl::Response, Failure> Transport::Impl::Exchange(const Request& request,
                                                                            const NextHop& target,
                                                                            ResponseSink& sink) {
  // A stall limit leaves the total open (0: none) and watches progress.
  long total_ms = 0;
  long connect_ms = kConnectLimitMs;
  if (request.stall_limit) {
    connect_ms = std::min(connect_ms, static_cast<long>(std::max<std::int64_t>(request.stall_limit->count(), 1)));
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline -
                                                                           std::chrono::steady_clock::now());
    // After a redirect the deadline may have just passed: curl words the time-out.
    total_ms = static_cast<long>(std::max<std::int64_t>(left.count(), 1));
    connect_ms = std::min(total_ms, connect_ms);
  }
  if (request.cancel.stop_requested()) return Failed(Failure::Kind::kCancelled, request, "cancelled");

  const CurlApi& api = *curl;
  Slist headers(api);
  for (const auto& [name, value] : request.headers) {
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return Failed(Failure::Kind::kRequest, request, "out of memory");
    }
  }

  // An explicit proxy, or "" for none: curl must not consult the environment
  // on its own, whose rules differ from ours. The credentials go apart from
  // the address, so that no text of curl's can carry them.
  const std::string proxy_text = request.proxy ? *request.proxy : ProxyFromEnvironment(target.url_text);
  std::optional<ProxyAddress> proxy;
  if (!proxy_text.empty()) {
    auto usable = ParseUsableProxyAddress(proxy_text);
    if (!usable) return Failed(Failure::Kind::kRequest, request, usable.error().message());
    proxy = std::move(*usable);
  }

  Hop hop{.api = &api, .easy = easy, .sink = &sink, .stall_limit = request.stall_limit, .cancel = request.cancel};
  char error_text[CURL_ERROR_SIZE] = {};
  api.easy_setopt(easy, CURLOPT_URL, target.url_text.c_str());
  // The hop's method as the redirect rules left it: GET and POST by name,
  // any other as its text.
  api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (target.method == "POST") {
    api.easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (target.method != "GET") {
    api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, target.method.c_str());
  }
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->Origin().c_str() : "");
  api.easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy && proxy->has_user ? proxy->username.c_str() : nullptr);
  api.easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy && proxy->has_user ? proxy->password.c_str() : nullptr);
  api.easy_setopt(easy, CURLOPT_NOPROXY, "");
  api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
  api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  const bool watched = request.stall_limit || request.cancel.stop_possible();
  api.easy_setopt(easy, CURLOPT_NOPROGRESS, watched ? 0L : 1L);
  api.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watched ? OnProgress : nullptr);
  api.easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = api.easy_perform(easy);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (hop.sink_error) return std::unexpected(Failure{Failure::Kind::kSink, *hop.sink_error});
  if (code == CURLE_ABORTED_BY_CALLBACK && hop.aborted) return Failed(*hop.aborted, request, hop.abort_cause);
  if (code != CURLE_OK) {
    return Failed(Failure::Kind::kNetwork, request, error_text[0] != '\0' ? error_text : api.easy_strerror(code));
  }
  if (hop.Redirected()) return Response{.head = std::move(hop.head)};
  if (!hop.Start()) return std::unexpected(Failure{Failure::Kind::kSink, *hop.sink_error});
  return Response{.head = std::move(hop.head), .final = true};
}

}  // namespace korvex::net
