// WinHTTP half of the transport: one exchange per call. WinHTTP's own
// redirects and cookies are off: the request loop follows redirects and
// keeps cookies, so that both survive a change of proxy (Wine honours a
// proxy only when the session is opened with it, so each proxy in force has
// a session of its own).
//
// An exchange: choose the session for the request's proxy, prepare the
// request, send it and wait for the head (answering a proxy's challenge
// once), read the head, hand it to the sink, then pump the body to the sink
// unless the sink drops it.
#include "net/http_exchange.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/unicode_windows.h"
#include "net/gzip_inflate.h"
#include "net/http_head_parser.h"
#include "net/http_transport_rules.h"
#include "net/proxy_address.h"
#include "net/secure_failure_windows.h"
#include "net/url.h"
#include "net/winhttp_errors_windows.h"
#include "net/winhttp_library_windows.h"

namespace korvex::net {
namespace {

using net::UniqueHinternet;

template <typename T = void>
using Outcome = std::expected<T, ExchangeFailure>;

constexpr DWORD kReadSize = 64 * 1024;

// WinHTTP reaches HTTP proxies only (CONNECT for https destinations).
constexpr std::string_view kProxySchemes[] = {"http"};

// The proxy of one hop: "host:port" for WinHttpOpen (empty: direct) and
// its credentials.
struct ProxyTarget {
  std::string host_port;
  bool has_user = false;
  std::string username;
  std::string password;
};

ProxyTarget TargetOf(const std::optional<ProxyAddress>& address) {
  ProxyTarget target;
  if (!address) return target;
  target.host_port = address->host + ":" + std::to_string(address->port);
  target.has_user = address->has_user;
  target.username = address->username;
  target.password = address->password;
  return target;
}

// The first scheme the proxy offers in our order of preference; 0 for none.
DWORD PreferredAuthScheme(DWORD supported) {
  for (DWORD candidate : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                          WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & candidate) != 0) return candidate;
  }
  return 0;
}

// Milliseconds before the deadline, at least 1 (0 would mean "no limit" to
// WinHTTP); none once it has passed.
std::optional<DWORD> TimeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::nullopt;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

// The status code of the response head, or none (GetLastError says why).
std::optional<DWORD> QueryStatus(const net::Library& api, HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!api.QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return status;
}

// One text of the response head, or none.
std::optional<std::wstring> QueryText(const net::Library& api, HINTERNET request, DWORD what) {
  DWORD size = 0;
  api.QueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                   WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!api.QueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// How the final response's body is read.
struct BodyPlan {
  bool none = false;     // HEAD, 1xx, 204, 304: nothing to read
  bool inflate = false;  // gzip that WinHTTP leaves to us
  std::optional<std::uint64_t> length;  // what must arrive, where it can be told
};

// Also takes the encoding and its length off a gzip response's head: the
// sink sees the decoded body, to which they no longer apply.
BodyPlan PlanBody(ResponseHead& head, bool session_decompresses, std::string_view method) {
  BodyPlan plan;
  const bool gzip_body =
      EqualsIgnoringCase(TrimBlanks(FindHeader(head.headers, "Content-Encoding").value_or("")), "gzip");
  plan.inflate = gzip_body && !session_decompresses;
  // Wine ends a body cut short as if it were whole, so the length is
  // checked here; where WinHTTP decodes, it reports a cut itself and the
  // header may count the encoded bytes.
  if (!session_decompresses) plan.length = ContentLength(head.headers);
  if (gzip_body) {
    std::erase_if(head.headers, [](const auto& field) {
      return EqualsIgnoringCase(field.first, "Content-Encoding") || EqualsIgnoringCase(field.first, "Content-Length");
    });
  }
  plan.none = method == "HEAD" || head.status == 204 || head.status == 304 || head.status / 100 == 1;
  return plan;
}

struct Session {
  UniqueHinternet handle;
  bool decompresses = false;  // WinHTTP decodes gzip bodies itself
};

// A transport's sessions, one per proxy in force, each opened on first use.
class Sessions {
 public:
  explicit Sessions(std::string user_agent) : user_agent_(std::move(user_agent)) {}

  // The session for the proxy "host:port", "" for direct.
  Result<Session*> For(const net::Library& api, const std::string& proxy_host_port);
  // Closes every session and its connections.
  void Clear() { by_proxy_.clear(); }

 private:
  std::string user_agent_;
  std::map<std::string, Session> by_proxy_;
};

Result<Session*> Sessions::For(const net::Library& api, const std::string& proxy_host_port) {
  if (auto found = by_proxy_.find(proxy_host_port); found != by_proxy_.end()) return &found->second;
  // Never the default access type: Wine turns http_proxy of the environment
  // into WinHTTP's default proxy, and the proxy in force is decided here.
  const std::wstring wide_proxy = Widen(proxy_host_port);
  Session session;
  session.handle.reset(proxy_host_port.empty()
                           ? api.Open(Widen(user_agent_).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                           : api.Open(Widen(user_agent_).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                      wide_proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.handle) return Fail(net::SystemError(GetLastError()));
  DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  session.decompresses = api.SetOption(session.handle.get(), WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  api.SetOption(session.handle.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);  // where offered
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  api.SetOption(session.handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  return &by_proxy_.emplace(proxy_host_port, std::move(session)).first->second;
}

// The handles of one exchange. Built in place and never moved: the watch's
// address is the request's context.
struct Handles {
  ProxyTarget proxy;
  Session* session = nullptr;
  bool https = false;
  std::string host;  // without an IPv6 literal's brackets
  INTERNET_PORT port = 0;
  UniqueHinternet connection;
  net::SecureFailureWatch secure;  // outlives the request handle it watches
  UniqueHinternet request;
  std::wstring headers;  // the block sent with the request
};

// One call of Exchange: one request to one URL, its response to the sink.
class OneExchange {
 public:
  OneExchange(const net::Library& api, Sessions& sessions, const ExchangeRequest& request, ExchangeSink& sink)
      : api_(&api), sessions_(sessions), request_(request), sink_(sink) {}

  Outcome<> Run();

 private:
  Outcome<> ChooseSession(Handles& hop);
  Outcome<> PrepareRequest(Handles& hop);
  Outcome<> SetProxyCredentials(const Handles& hop);
  std::wstring HeaderBlock(const Handles& hop) const;
  Outcome<> SendWithChallenge(const Handles& hop);
  Outcome<DWORD> SendAndWait(const Handles& hop);
  Outcome<bool> AnswerProxyChallenge(const Handles& hop);
  Outcome<ResponseHead> ReadHead(const Handles& hop);
  Outcome<> PumpBody(const Handles& hop, ResponseHead head);
  Outcome<> ReadBody(const Handles& hop, const BodyPlan& body);
  Outcome<> LimitPhases(HINTERNET request) const;

  std::unexpected<ExchangeFailure> Network(Error cause) const;
  std::unexpected<ExchangeFailure> LastError() const;
  std::unexpected<ExchangeFailure> SendFailure(const Handles& hop) const;

  const net::Library* api_;
  Sessions& sessions_;
  const ExchangeRequest& request_;
  ExchangeSink& sink_;
};

Outcome<> OneExchange::Run() {
  Handles hop;
  if (auto chosen = ChooseSession(hop); !chosen) return chosen;
  if (auto prepared = PrepareRequest(hop); !prepared) return prepared;
  if (auto sent = SendWithChallenge(hop); !sent) return sent;
  auto head = ReadHead(hop);
  if (!head) return std::unexpected(std::move(head.error()));
  return PumpBody(hop, std::move(*head));
}

// The session that goes through the request's proxy.
Outcome<> OneExchange::ChooseSession(Handles& hop) {
  hop.proxy = TargetOf(request_.proxy);
  auto session = sessions_.For(*api_, hop.proxy.host_port);
  if (!session) return Network(session.error());
  hop.session = *session;
  return {};
}

// The connection, the request handle with its options, and the headers.
Outcome<> OneExchange::PrepareRequest(Handles& hop) {
  const net::Library& api = *api_;
  const Url& url = request_.url;
  hop.https = url.scheme == "https";
  hop.host = url.host;
  if (hop.host.starts_with('[') && hop.host.ends_with(']')) hop.host = hop.host.substr(1, hop.host.size() - 2);
  hop.port = url.PortNumber().value_or(0);  // in range: CheckRequestUrl passed
  hop.connection.reset(api.Connect(hop.session->handle.get(), Widen(hop.host).c_str(), hop.port, 0));
  if (!hop.connection) return LastError();

  std::string target = EscapeUrlPath(url.path.empty() ? "/" : url.path);
  if (!url.query.empty() || url.force_query) target += "?" + url.query;
  hop.request.reset(api.OpenRequest(hop.connection.get(), Widen(request_.method).c_str(), Widen(target).c_str(),
                                    nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_ESCAPE_DISABLE | (hop.https ? WINHTTP_FLAG_SECURE : 0)));
  if (!hop.request) return LastError();
  if (hop.https) (void)hop.secure.Attach(api, hop.request.get());  // only words a failure: never fatal

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!api.SetOption(hop.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return LastError();
  }
  if (auto set = SetProxyCredentials(hop); !set) return set;
  hop.headers = HeaderBlock(hop);
  return {};
}

Outcome<> OneExchange::SetProxyCredentials(const Handles& hop) {
  if (!hop.proxy.has_user) return {};
  const std::wstring user = Widen(hop.proxy.username);
  const std::wstring password = Widen(hop.proxy.password);
  if (!api_->SetOption(hop.request.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       static_cast<DWORD>(user.size())) ||
      !api_->SetOption(hop.request.get(), WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                       static_cast<DWORD>(password.size()))) {
    return LastError();
  }
  return {};
}

// The request's headers, and a request for gzip where WinHTTP will not
// decode it.
std::wstring OneExchange::HeaderBlock(const Handles& hop) const {
  std::wstring headers;
  for (const auto& [name, value] : request_.headers) headers += Widen(name + ": " + value + "\r\n");
  if (!hop.session->decompresses && !FindHeader(request_.headers, "Accept-Encoding")) {
    headers += L"Accept-Encoding: gzip\r\n";
  }
  return headers;
}

// Sends the request and waits for the head. Windows leaves the proxy's
// Basic challenge to the caller; Wine answers it itself. Answered once.
Outcome<> OneExchange::SendWithChallenge(const Handles& hop) {
  auto status = SendAndWait(hop);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status != HTTP_STATUS_PROXY_AUTH_REQ || !hop.proxy.has_user) return {};
  auto answered = AnswerProxyChallenge(hop);
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (!*answered) return {};
  if (auto again = SendAndWait(hop); !again) return std::unexpected(std::move(again.error()));
  return {};
}

// The request out and the head in; its status code.
Outcome<DWORD> OneExchange::SendAndWait(const Handles& hop) {
  HINTERNET req = hop.request.get();
  if (auto limited = LimitPhases(req); !limited) return std::unexpected(std::move(limited.error()));
  if (!api_->SendRequest(req, hop.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : hop.headers.c_str(),
                         static_cast<DWORD>(hop.headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return SendFailure(hop);
  }
  if (auto limited = LimitPhases(req); !limited) return std::unexpected(std::move(limited.error()));
  if (!api_->ReceiveResponse(req, nullptr)) return SendFailure(hop);
  const auto status = QueryStatus(*api_, req);
  if (!status) return LastError();
  return *status;
}

// The proxy's credentials for a scheme it offers: true when set, false when
// it offers none we speak (the 407 is then the response).
Outcome<bool> OneExchange::AnswerProxyChallenge(const Handles& hop) {
  DWORD supported = 0, first = 0, target_kind = 0;
  if (!api_->QueryAuthSchemes(hop.request.get(), &supported, &first, &target_kind)) return false;
  const DWORD scheme = PreferredAuthScheme(supported);
  if (scheme == 0) return false;
  if (!api_->SetCredentials(hop.request.get(), WINHTTP_AUTH_TARGET_PROXY, scheme, Widen(hop.proxy.username).c_str(),
                            Widen(hop.proxy.password).c_str(), nullptr)) {
    return LastError();
  }
  return true;
}

// Status, reason and fields of the response: the fields as received
// (folded lines joined), the status and its text as WinHTTP read them.
Outcome<ResponseHead> OneExchange::ReadHead(const Handles& hop) {
  HINTERNET req = hop.request.get();
  const auto status = QueryStatus(*api_, req);
  if (!status) return LastError();
  ResponseHead head;
  if (auto raw = QueryText(*api_, req, WINHTTP_QUERY_RAW_HEADERS_CRLF)) head = ParseHead(Narrow(*raw));
  head.status = static_cast<int>(*status);
  head.reason.clear();
  if (auto reason = QueryText(*api_, req, WINHTTP_QUERY_STATUS_TEXT)) head.reason = Narrow(*reason);
  return head;
}

// The head to the sink, then, unless the sink drops it, the body, decoded.
Outcome<> OneExchange::PumpBody(const Handles& hop, ResponseHead head) {
  const BodyPlan body = PlanBody(head, hop.session->decompresses, request_.method);
  auto use = sink_.Head(head);
  if (!use) return std::unexpected(ExchangeFailure{Failure::Kind::kSink, std::move(use.error())});
  if (body.none || *use == ExchangeSink::BodyUse::kDrop) return {};
  return ReadBody(hop, body);
}

// Reads until WinHTTP has no more, each piece to the sink as it comes; a
// body shorter than its length, or a gzip stream cut short, fails.
Outcome<> OneExchange::ReadBody(const Handles& hop, const BodyPlan& body) {
  HINTERNET req = hop.request.get();
  std::optional<Error> sink_error;
  const auto write = [&](std::span<const char> bytes) -> Status {
    auto written = sink_.Write(bytes);
    if (!written) sink_error = written.error();
    return written;
  };
  GzipInflater inflater;
  std::vector<char> buffer(kReadSize);
  std::uint64_t received = 0;
  for (;;) {
    if (auto limited = LimitPhases(req); !limited) return limited;
    DWORD read = 0;
    if (!api_->ReadData(req, buffer.data(), kReadSize, &read)) return LastError();
    if (read == 0) break;
    received += read;
    const std::span<const char> piece(buffer.data(), read);
    const auto done = body.inflate ? inflater.Feed(piece, write) : write(piece);
    if (!done) {
      if (sink_error) return std::unexpected(ExchangeFailure{Failure::Kind::kSink, *sink_error});
      return Network(done.error());
    }
  }
  if (body.length && received != *body.length) {
    return Network(Error("unexpected EOF: " + std::to_string(received) + " of " + std::to_string(*body.length) +
                         " body bytes"));
  }
  if (body.inflate) {
    if (auto finished = inflater.Finish(); !finished) return Network(finished.error());
  }
  return {};
}

// Every phase gets the time that is left, or with a stall limit that limit
// afresh: each read then waits that long at most for its next bytes. Wine
// ignores the plain receive time-out while waiting for the head, hence the
// extra option. A stop is looked at here, before every phase and every read.
Outcome<> OneExchange::LimitPhases(HINTERNET request) const {
  if (request_.cancel.stop_requested()) {
    return std::unexpected(ExchangeFailure{Failure::Kind::kCancelled, Error("cancelled")});
  }
  const auto left = request_.stall_limit
                        ? std::optional<DWORD>(static_cast<DWORD>(std::clamp<long long>(request_.stall_limit->count(),
                                                                                        1, 0x7fffffff)))
                        : TimeLeft(request_.deadline);
  if (!left) return Network(net::TransportError(ERROR_WINHTTP_TIMEOUT));
  const int ms = static_cast<int>(*left);
  if (!api_->SetTimeouts(request, ms, ms, ms, ms)) return LastError();
  DWORD value = *left;
  api_->SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
  return {};
}

std::unexpected<ExchangeFailure> OneExchange::Network(Error cause) const {
  return std::unexpected(ExchangeFailure{Failure::Kind::kNetwork, std::move(cause)});
}

std::unexpected<ExchangeFailure> OneExchange::LastError() const {
  return Network(net::TransportError(GetLastError()));
}

// A refused TLS server names its faults: the callback's flags, else (Wine)
// what a look of our own at its certificate finds.
std::unexpected<ExchangeFailure> OneExchange::SendFailure(const Handles& hop) const {
  const DWORD code = GetLastError();
  std::uint32_t flags = hop.secure.flags();
  if (hop.https && flags == 0 && net::IsUnexplainedSecureFailure(code)) {
    flags = net::DiagnoseServerCertificate({.host = hop.host,
                                                .port = hop.port,
                                                .proxy_host_port = hop.proxy.host_port,
                                                .proxy_has_user = hop.proxy.has_user,
                                                .proxy_username = hop.proxy.username,
                                                .proxy_password = hop.proxy.password},
                                               request_.stall_limit
                                                   ? std::chrono::steady_clock::now() + *request_.stall_limit
                                                   : request_.deadline);
  }
  return Network(net::TransportError(code, flags));
}

}  // namespace

std::span<const std::string_view> SupportedProxySchemes() { return kProxySchemes; }

struct Exchanger::Impl {
  explicit Impl(std::string user_agent) : sessions(std::move(user_agent)) {}
  Sessions sessions;
};

Exchanger::Exchanger(std::string user_agent) : impl_(std::make_unique<Impl>(std::move(user_agent))) {}
Exchanger::~Exchanger() = default;

std::expected<void, ExchangeFailure> Exchanger::Exchange(const ExchangeRequest& request, ExchangeSink& sink) {
  // Loaded on the first request, from the system directory.
  auto loaded = net::Load();
  if (!loaded) return std::unexpected(ExchangeFailure{Failure::Kind::kRequest, std::move(loaded.error())});
  return OneExchange(**loaded, impl_->sessions, request, sink).Run();
}

void Exchanger::Idle() { impl_->sessions.Clear(); }

}  // namespace korvex::net
