#include "backend/client.h"

#include <string>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "log/diagnostics.h"
#include "net/http_transport_rules.h"
#include "net/url.h"

namespace korvex::backend {
namespace {

constexpr int kAttempts = 2;
// Metadata is a few hundred bytes; a backend that sends more is broken, and
// the updater must not grow with it.
constexpr std::size_t kMetadataLimit = 4 * 1024 * 1024;

std::string UserAgent(std::string_view version) {
  return "korvex-service-updater/" + std::string(version.empty() ? "9999.99.99" : version);
}

// The phrase of a status that came without one (HTTP/2).
std::string_view StandardReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string StatusLine(const net::ResponseHead& head) {
  std::string line = std::to_string(head.status);
  const std::string_view reason = head.reason.empty() ? StandardReason(head.status) : head.reason;
  // A status outside the table stays a bare number, such as "418", with no blank after it.
  if (!reason.empty()) line += " " + std::string(reason);
  return line;
}

// Keeps a 200 body in memory, up to a bound: one announced longer is
// refused before it arrives. Any other status keeps no body, so that its
// own error, not the size of an error page, is what the caller hears.
class MemorySink : public net::ResponseSink {
 public:
  explicit MemorySink(std::size_t limit) : limit_(limit) {}
  Status Start(const net::ResponseHead& head) override {
    body_.clear();
    keep_ = head.status == 200;
    if (keep_ && !limit_.Start(head)) return TooLarge();
    return {};
  }
  Status Write(std::span<const char> bytes) override {
    if (!keep_) return {};
    if (!limit_.Admit(bytes.size())) return TooLarge();
    body_.append(bytes.data(), bytes.size());
    return {};
  }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  std::unexpected<Error> TooLarge() const {
    return Fail("response body exceeds " + std::to_string(limit_.limit()) + " bytes");
  }

  net::BodyLimit limit_;
  bool keep_ = false;
  std::string body_;
};

}  // namespace

Status CheckOk(const Response& response) {
  if (response.status_code == 200) return {};
  return Fail("request was not OK for " + response.path + ". Method: " + response.method +
              ". Status: " + response.status + ". ");
}

// settings_ is declared before transport_, so UserAgent reads the version already moved into the
// member; the parameter has been moved from by then.
BackendClient::BackendClient(std::string base_url, ClientSettings settings)
    : base_url_(std::move(base_url)), settings_(std::move(settings)), transport_(UserAgent(settings_.version)) {}

Result<std::unique_ptr<BackendClient>> BackendClient::Create(std::string_view base_url, ClientSettings settings) {
  auto url = net::Url::Parse(base_url);
  if (!url) return Fail(url.error());
  url->path = PosixJoin({url->path, "api/v1"});
  std::string text = url->ToString();
  while (!text.empty() && text.back() == '/') text.pop_back();
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<BackendClient>(new BackendClient(std::move(text), std::move(settings)));
}

Result<Response> BackendClient::Get(std::string_view url, net::ResponseSink& sink, Bound bound) {
  auto parsed = net::Url::Parse(url);
  if (!parsed) return Fail(parsed.error());
  std::string address(url);
  if (parsed->scheme.empty()) {
    address = base_url_ + (url.starts_with('/') ? "" : "/") + std::string(url);
    parsed = net::Url::Parse(address);
    if (!parsed) return Fail(parsed.error());
  }

  net::Request request{
      .method = "GET",
      .url = address,
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
  };
  for (int attempt = 1;; ++attempt) {
    // The hook, before every attempt: its answer is this attempt's proxy,
    // so a changed setting applies from the next request. No answer leaves
    // the choice to the environment's proxy variables.
    if (std::string proxy = settings_.proxy_lookup ? settings_.proxy_lookup(base_url_, url) : std::string();
        !proxy.empty()) {
      request.proxy = std::move(proxy);
    } else {
      request.proxy.reset();
    }
    request.cancel = settings_.stop;
    if (bound == Bound::kProgress) {
      request.stall_limit = settings_.stall_limit;
    } else {
      request.deadline = std::chrono::steady_clock::now() + settings_.attempt_limit;
    }
    auto sent = transport_.Send(request, sink);
    if (sent) {
      return Response{.method = request.method,
                      .path = parsed->path,
                      .status_code = sent->status,
                      .status = StatusLine(*sent)};
    }
    // The transfer, not what was sent, failed: a later pass may well get it.
    if (sent.error().kind == net::Failure::Kind::kCancelled) {
      return Fail(std::move(sent.error().error).In(ErrorCategory::kTransient));
    }
    if (sent.error().kind != net::Failure::Kind::kNetwork) return Fail(sent.error().error);
    if (attempt == kAttempts) {
      log::WriteDiagnostic("ERROR: " + sent.error().error.message() + " (attempt " + std::to_string(attempt) +
                           " of " + std::to_string(kAttempts) + ", giving up)\n");
      return Fail(std::move(sent.error().error).In(ErrorCategory::kTransient));
    }
    log::WriteDiagnostic("WARN: " + sent.error().error.message() + " (attempt " + std::to_string(attempt) + " of " +
                         std::to_string(kAttempts) + ", trying again in " +
                         std::to_string(settings_.retry_pause.count()) + "ms)\n");
    if (!settings_.sleeper(settings_.retry_pause, settings_.stop)) {
      // Worded as the transport words a cancelled attempt.
      Error cancelled = Error::Wrap(request.method + " " + Quote(net::MaskUserinfo(request.url)),
                                    Error("cancelled").In(ErrorCategory::kCancelled));
      return Fail(std::move(cancelled).In(ErrorCategory::kTransient));
    }
  }
}

Result<std::string> BackendClient::GetSmallBody(std::string_view url, std::size_t limit) {
  MemorySink body(limit);
  auto response = Get(url, body);
  if (!response) return Fail(response.error());
  // Get succeeds for a 404 too; without this check its error page would be returned as the body.
  if (auto not_ok = CheckOk(*response); !not_ok) return Fail(not_ok.error());
  return body.body();
}

Result<ComponentMetadata> BackendClient::GetComponentMetadata(std::string_view component) {
  auto body = GetSmallBody("/infrastructure/internal/" + std::string(component) + "/download", kMetadataLimit);
  if (!body) return Fail(body.error());
  return DecodeComponentMetadata(*body);
}

}  // namespace korvex::backend
