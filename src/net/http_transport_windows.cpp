// WinHTTP half of the transport. WinHTTP's own redirects and cookies are off:
// the transport follows redirects and keeps cookies itself, so that both
// survive a change of proxy (Wine honours a proxy only when the session is
// opened with it, so each proxy in force has a session of its own).
#include "net/http_transport.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/unicode_windows.h"
#include "net/cookie_jar.h"
#include "net/gzip_inflate.h"
#include "net/proxy_address.h"
#include "net/secure_failure_windows.h"
#include "net/url.h"
#include "net/winhttp_errors_windows.h"
#include "net/winhttp_library_windows.h"

namespace korvex::http {
namespace {

using winhttp::UniqueHinternet;

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadSize = 64 * 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

Result<ProxyTarget> ParseProxy(const std::string& text) {
  ProxyTarget target;
  if (text.empty()) return target;
  auto address = ParseUsableProxyAddress(text);
  if (!address) return Fail(address.error());
  target.host_port = address->host + ":" + std::to_string(address->port);
  target.has_user = address->has_user;
  target.username = std::move(address->username);
  target.password = std::move(address->password);
  return target;
}

// Milliseconds before the deadline, at least 1 (0 would mean "no limit" to
// WinHTTP); none once it has passed.
std::optional<DWORD> TimeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::nullopt;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

// One text of the response head, or none.
std::optional<std::wstring> QueryText(const winhttp::Library& api, HINTERNET request, DWORD what) {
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

// "Status line\r\nName: value\r\n...\r\n\r\n" -> the fields in order.
HeaderList ParseRawHeaders(std::string_view raw) {
  HeaderList headers;
  bool first = true;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
    if (first) {  // the status line
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {  // obsolete line folding
      headers.back().second += " " + std::string(Trim(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return headers;
}

struct Session {
  UniqueHinternet handle;
  bool decompresses = false;  // WinHTTP decodes gzip bodies itself
};

}  // namespace

std::span<const std::string_view> SupportedProxySchemes() { return kProxySchemes; }

struct Transport::Impl {
  std::string user_agent;
  CookieJar cookies;
  std::map<std::string, Session> sessions;  // by proxy "host:port", "" for direct

  Result<Session*> SessionFor(const winhttp::Library& api, const std::string& proxy_host_port);
};

Result<Session*> Transport::Impl::SessionFor(const winhttp::Library& api, const std::string& proxy_host_port) {
  if (auto found = sessions.find(proxy_host_port); found != sessions.end()) return &found->second;
  // Never the default access type: Wine turns http_proxy of the environment
  // into WinHTTP's default proxy, and the proxy in force is decided here.
  const std::wstring wide_proxy = Widen(proxy_host_port);
  Session session;
  session.handle.reset(proxy_host_port.empty()
                           ? api.Open(Widen(user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                           : api.Open(Widen(user_agent).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                      wide_proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.handle) return Fail(winhttp::SystemError(GetLastError()));
  DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  session.decompresses = api.SetOption(session.handle.get(), WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  api.SetOption(session.handle.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);  // where offered
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  api.SetOption(session.handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  return &sessions.emplace(proxy_host_port, std::move(session)).first->second;
}

Transport::Transport(std::string user_agent) : impl_(std::make_unique<Impl>()) {
  impl_->user_agent = std::move(user_agent);
}
Transport::~Transport() = default;

std::expected<ResponseHead, Failure> Transport::Send(const Request& request, ResponseSink& sink) {
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::string url_text = request.url;
  // Errors name the request as the caller made it, whatever hop failed,
  // and show no user information.
  const auto failure = [&](Failure::Kind kind, Error cause) {
    std::string shown = MaskUserinfoInText(cause.message());
    if (shown != cause.message()) cause = cause.code() != 0 ? Error::System(cause.code(), shown) : Error(shown);
    return std::unexpected(
        Failure{kind, Error::Wrap(request.method + " " + Quote(MaskUserinfo(request.url)), std::move(cause))});
  };
  const auto network = [&](Error cause) { return failure(Failure::Kind::kNetwork, std::move(cause)); };
  const auto last_error = [&]() { return network(winhttp::TransportError(GetLastError())); };
  const auto timed_out = [&]() { return network(winhttp::TransportError(ERROR_WINHTTP_TIMEOUT)); };

  // A URL fit for a request: http or https with a host and a port in range.
  const auto check = [](const Url& url) -> Status {
    if (url.scheme != "http" && url.scheme != "https") {
      return Fail("unsupported protocol scheme " + Quote(url.scheme));
    }
    if (url.host.empty()) return Fail("no Host in request URL");
    unsigned port = 0;
    if (!url.port.empty()) {
      const auto [end, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
      if (ec != std::errc() || end != url.port.data() + url.port.size() || port == 0 || port > 65535) {
        return Fail("invalid port " + Quote(":" + url.port) + " after host");
      }
    }
    return {};
  };

  auto parsed = Url::Parse(request.url);
  if (!parsed) return failure(Failure::Kind::kRequest, parsed.error());
  Url url = std::move(*parsed);
  if (auto ok = check(url); !ok) return failure(Failure::Kind::kRequest, ok.error());
  auto loaded = winhttp::Load();
  if (!loaded) return failure(Failure::Kind::kRequest, loaded.error());
  const winhttp::Library& api = **loaded;

  for (int redirects = 0;; ++redirects) {
    auto proxy = ParseProxy(request.proxy ? *request.proxy : ProxyFromEnvironment(url_text));
    if (!proxy) return failure(Failure::Kind::kRequest, proxy.error());
    auto session = impl_->SessionFor(api, proxy->host_port);
    if (!session) return network(session.error());

    const bool https = url.scheme == "https";
    std::string host = url.host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    const auto port = static_cast<INTERNET_PORT>(url.port.empty() ? (https ? 443 : 80) : std::stoi(url.port));
    UniqueHinternet connection(api.Connect((*session)->handle.get(), Widen(host).c_str(), port, 0));
    if (!connection) return last_error();

    std::string target = EscapeUrlPath(url.path.empty() ? "/" : url.path);
    if (!url.query.empty() || url.force_query) target += "?" + url.query;
    winhttp::SecureFailureWatch secure;  // outlives the handle it watches
    UniqueHinternet handle(api.OpenRequest(connection.get(), Widen(method).c_str(), Widen(target).c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_ESCAPE_DISABLE | (https ? WINHTTP_FLAG_SECURE : 0)));
    if (!handle) return last_error();
    HINTERNET req = handle.get();
    if (https) (void)secure.Attach(api, req);  // only words a failure: never fatal
    // A refused TLS server names its faults: the callback's flags, else
    // (Wine) what a look of our own at its certificate finds.
    const auto send_error = [&]() {
      const DWORD code = GetLastError();
      std::uint32_t flags = secure.flags();
      if (https && flags == 0 && winhttp::IsUnexplainedSecureFailure(code)) {
        flags = winhttp::DiagnoseServerCertificate({.host = host,
                                                    .port = port,
                                                    .proxy_host_port = proxy->host_port,
                                                    .proxy_has_user = proxy->has_user,
                                                    .proxy_username = proxy->username,
                                                    .proxy_password = proxy->password},
                                                   request.deadline);
      }
      return network(winhttp::TransportError(code, flags));
    };

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!api.SetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) return last_error();
    if (proxy->has_user) {
      const std::wstring user = Widen(proxy->username);
      const std::wstring password = Widen(proxy->password);
      if (!api.SetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                         static_cast<DWORD>(user.size())) ||
          !api.SetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                         static_cast<DWORD>(password.size()))) {
        return last_error();
      }
    }

    // Every phase gets the time that is left; Wine ignores the plain
    // receive time-out while waiting for the head, hence the extra option.
    const auto limit_phases = [&]() -> std::optional<std::expected<ResponseHead, Failure>> {
      const auto left = TimeLeft(request.deadline);
      if (!left) return timed_out();
      const int ms = static_cast<int>(*left);
      if (!api.SetTimeouts(req, ms, ms, ms, ms)) return last_error();
      DWORD value = *left;
      api.SetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
      return std::nullopt;
    };

    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += Widen(name + ": " + value + "\r\n");
    if (const std::string cookie = impl_->cookies.HeaderFor(url); !cookie.empty()) {
      headers += Widen("Cookie: " + cookie + "\r\n");
    }
    if (!(*session)->decompresses && !FindHeader(request.headers, "Accept-Encoding")) {
      headers += L"Accept-Encoding: gzip\r\n";
    }

    bool proxy_auth_tried = false;
    for (;;) {
      if (auto stop = limit_phases()) return *stop;
      if (!api.SendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return send_error();
      }
      if (auto stop = limit_phases()) return *stop;
      if (!api.ReceiveResponse(req, nullptr)) return send_error();
      DWORD status = 0;
      DWORD size = sizeof status;
      if (!api.QueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return last_error();
      }
      // Windows leaves the proxy's Basic challenge to the caller; Wine answers it itself.
      if (status != HTTP_STATUS_PROXY_AUTH_REQ || !proxy->has_user || proxy_auth_tried) break;
      proxy_auth_tried = true;
      DWORD supported = 0, first = 0, target_kind = 0;
      if (!api.QueryAuthSchemes(req, &supported, &first, &target_kind)) break;
      DWORD scheme = 0;
      for (DWORD candidate : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                              WINHTTP_AUTH_SCHEME_BASIC}) {
        if ((supported & candidate) != 0) {
          scheme = candidate;
          break;
        }
      }
      if (scheme == 0) break;
      if (!api.SetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, scheme, Widen(proxy->username).c_str(),
                              Widen(proxy->password).c_str(), nullptr)) {
        return last_error();
      }
    }

    ResponseHead head;
    {
      DWORD status = 0;
      DWORD size = sizeof status;
      if (!api.QueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return last_error();
      }
      head.status = static_cast<int>(status);
    }
    if (auto reason = QueryText(api, req, WINHTTP_QUERY_STATUS_TEXT)) head.reason = Narrow(*reason);
    if (auto raw = QueryText(api, req, WINHTTP_QUERY_RAW_HEADERS_CRLF)) head.headers = ParseRawHeaders(Narrow(*raw));
    for (const auto& [name, value] : head.headers) {
      if (EqualsNoCase(name, "Set-Cookie")) impl_->cookies.Store(url, value);
    }

    const auto location = FindHeader(head.headers, "Location");
    if (IsRedirect(head.status) && location) {
      if (redirects == kMaxRedirects) return network(Error("stopped after 10 redirects"));
      auto next = ResolveReference(url, *location);
      if (!next) return network(next.error());
      next->fragment.clear();
      if (auto ok = check(*next); !ok) return network(ok.error());
      if (head.status != 307 && head.status != 308 && method != "HEAD") method = "GET";
      url = std::move(*next);
      url_text = url.ToString();
      continue;
    }

    // The final response: its body, decoded, to the sink.
    const bool gzip_body = EqualsNoCase(Trim(FindHeader(head.headers, "Content-Encoding").value_or("")), "gzip");
    const bool decode_here = gzip_body && !(*session)->decompresses;
    // Wine ends a body cut short as if it were whole, so the length is
    // checked here; where WinHTTP decodes, it reports a cut itself and the
    // header may count the encoded bytes.
    std::optional<std::uint64_t> expected_length;
    if (!(*session)->decompresses) {
      if (const auto length = FindHeader(head.headers, "Content-Length")) {
        std::uint64_t n = 0;
        const auto text = Trim(*length);
        if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) expected_length = n;
      }
    }
    if (gzip_body) {
      // The sink sees the decoded body: the encoding and its length no longer apply.
      std::erase_if(head.headers, [](const auto& field) {
        return EqualsNoCase(field.first, "Content-Encoding") || EqualsNoCase(field.first, "Content-Length");
      });
    }
    const bool no_body = method == "HEAD" || head.status == 204 || head.status == 304 || head.status / 100 == 1;

    // The sink's own error goes back unchanged: its text is the caller's.
    if (auto started = sink.Start(head); !started) {
      return std::unexpected(Failure{Failure::Kind::kSink, started.error()});
    }
    std::optional<Error> sink_error;
    const auto write = [&](std::span<const char> bytes) -> Status {
      auto written = sink.Write(bytes);
      if (!written) sink_error = written.error();
      return written;
    };
    GzipInflater inflater;
    std::vector<char> buffer(kReadSize);
    std::uint64_t received = 0;
    while (!no_body) {
      if (auto stop = limit_phases()) return *stop;
      DWORD read = 0;
      if (!api.ReadData(req, buffer.data(), kReadSize, &read)) return last_error();
      if (read == 0) break;
      received += read;
      const std::span<const char> piece(buffer.data(), read);
      const auto done = decode_here ? inflater.Feed(piece, write) : write(piece);
      if (!done) {
        if (sink_error) return std::unexpected(Failure{Failure::Kind::kSink, *sink_error});
        return network(done.error());
      }
    }
    if (!no_body && expected_length && received != *expected_length) {
      return network(Error("unexpected EOF: " + std::to_string(received) + " of " + std::to_string(*expected_length) +
                           " body bytes"));
    }
    if (decode_here && !no_body) {
      if (auto finished = inflater.Finish(); !finished) return network(finished.error());
    }
    return head;
  }
}

}  // namespace korvex::http
