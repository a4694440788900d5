// libcurl half of the transport: one exchange per call. One easy handle
// keeps the connections between requests; Idle gives the handle back.
// curl's own redirects and cookie engine are off: the request loop follows
// redirects and keeps cookies for both halves alike.
#include "net/curl_library_posix.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_exchange.h"
#include "net/http_head_parser.h"
#include "net/proxy_address.h"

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

// State of one exchange, reached from curl's callbacks.
struct Hop {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  ExchangeSink* sink = nullptr;
  HeadParser head;  // of the response being received
  bool started = false;
  ExchangeSink::BodyUse use = ExchangeSink::BodyUse::kDeliver;
  std::optional<Error> sink_error;

  // Progress, for a stall limit and a stop.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::stop_token cancel;
  curl_off_t moved = 0;  // bytes down and up so far
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::optional<Failure::Kind> aborted;  // why OnProgress ended the transfer
  std::string abort_cause;

  // The head goes to the sink once it is whole and not an interim one (a
  // proxy's CONNECT answer never comes here), else with the first body
  // bytes or at the transfer's end.
  bool Start() {
    if (started) return true;
    started = true;
    long code = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    ResponseHead final = head.head();
    final.status = static_cast<int>(code);
    auto begun = sink->Head(final);
    if (!begun) {
      sink_error = begun.error();
      return false;
    }
    use = *begun;
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  hop->head.Line(line);
  // The blank line ends a head: a final one goes to the sink before its
  // body, so that a body announced too long is refused before it comes.
  const int status = hop->head.head().status;
  if ((line == "\r\n" || line == "\n") && status != 0 && status / 100 != 1 && !hop->Start()) return 0;
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (!hop->Start()) return 0;
  if (hop->use == ExchangeSink::BodyUse::kDrop) return size * count;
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

std::unexpected<ExchangeFailure> Failed(Failure::Kind kind, std::string_view cause) {
  return std::unexpected(ExchangeFailure{kind, Error(std::string(cause))});
}

constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

}  // namespace

std::span<const std::string_view> SupportedProxySchemes() { return kProxySchemes; }

struct Exchanger::Impl {
  std::string user_agent;
  const CurlApi* curl = nullptr;  // once a handle was made
  CURL* easy = nullptr;

  ~Impl() { Drop(); }

  // The handle, made with the library's load when there is none.
  Result<CURL*> Easy();
  void Drop();
};

Result<CURL*> Exchanger::Impl::Easy() {
  if (easy != nullptr) return easy;
  auto loaded = LoadCurl();
  if (!loaded) return Fail(loaded.error());
  curl = *loaded;
  const CurlApi& api = *curl;
  easy = api.easy_init();
  if (easy == nullptr) return Fail("the HTTP library could not start");
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // the request loop follows, hop by hop
  api.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a tunnel's head is no response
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

void Exchanger::Impl::Drop() {
  if (easy == nullptr) return;
  curl->easy_cleanup(easy);
  easy = nullptr;
}

Exchanger::Exchanger(std::string user_agent) : impl_(std::make_unique<Impl>()) {
  impl_->user_agent = std::move(user_agent);
}

Exchanger::~Exchanger() = default;

void Exchanger::Idle() { impl_->Drop(); }

std::expected<void, ExchangeFailure> Exchanger::Exchange(const ExchangeRequest& request, ExchangeSink& sink) {
  auto handle = impl_->Easy();
  if (!handle) return std::unexpected(ExchangeFailure{Failure::Kind::kRequest, handle.error()});
  CURL* easy = *handle;
  const CurlApi& api = *impl_->curl;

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

  Slist headers(api);
  for (const auto& [name, value] : request.headers) {
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return Failed(Failure::Kind::kRequest, "out of memory");
    }
  }

  // An explicit proxy, or "" for none: curl must not consult the environment
  // on its own, whose rules differ from ours. The credentials go apart from
  // the address, so that no text of curl's can carry them.
  const std::optional<ProxyAddress>& proxy = request.proxy;
  const std::string proxy_origin = proxy ? proxy->Origin() : std::string();

  Hop hop{.api = &api, .easy = easy, .sink = &sink, .stall_limit = request.stall_limit, .cancel = request.cancel};
  char error_text[CURL_ERROR_SIZE] = {};
  api.easy_setopt(easy, CURLOPT_URL, request.url_text.c_str());
  // GET and POST by name, any other method as its text.
  api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request.method == "POST") {
    api.easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (request.method != "GET") {
    api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(easy, CURLOPT_PROXY, proxy_origin.c_str());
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

  if (hop.sink_error) return std::unexpected(ExchangeFailure{Failure::Kind::kSink, *hop.sink_error});
  if (code == CURLE_ABORTED_BY_CALLBACK && hop.aborted) return Failed(*hop.aborted, hop.abort_cause);
  if (code != CURLE_OK) {
    return Failed(Failure::Kind::kNetwork, error_text[0] != '\0' ? error_text : api.easy_strerror(code));
  }
  if (!hop.Start()) return std::unexpected(ExchangeFailure{Failure::Kind::kSink, *hop.sink_error});
  return {};
}

}  // namespace korvex::net
