#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>

#include "base/strings.h"
#include "base/unicode_windows.h"
#include "log/logger.h"
#include "net/proxy/contract_texts.h"
#include "net/proxy/discovery.h"
#include "net/proxy/url_parts.h"
#include "net/proxy/winhttp_answer.h"
#include "net/proxy/winhttp_proxy_windows.h"

namespace korvex::proxy {
namespace {

// Closes a query session when the owner goes out of scope.
class SessionOwner {
 public:
  explicit SessionOwner(HINTERNET handle) : handle_(handle) {}
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;
  ~SessionOwner() {
    if (const Status closed = CloseSession(handle_); !closed) {
      LogWarning(FillIn(contract::kCloseHandleFailed,
                        {std::to_string(reinterpret_cast<std::uintptr_t>(handle_)), closed.error().message()}));
    }
  }
  [[nodiscard]] HINTERNET Handle() const { return handle_; }

 private:
  HINTERNET handle_;
};

// A record's answer as a source answer.
template <typename Record>
Result<ProxyList> ReadRecord(std::string_view source, std::string_view protocol, const net::Url& target,
                             const Record& record) {
  // The user's settings and WinHTTP's proxy info are different structs that share these two field
  // names, so one template reads both.
  return ReadWinHttpAnswer(source, protocol, target, TextOf(record.lpszProxy), TextOf(record.lpszProxyBypass));
}

// The file and the environment first, then what Windows itself names.
class WindowsProvider final : public SystemProvider {
 public:
  [[nodiscard]] std::optional<Proxy> GetProxy(std::string_view protocol, std::string_view target_url) const override {
    const net::Url target = ParseTargetUrl(target_url, protocol);
    if (auto found = source_.Get(protocol, target)) return found;
    // The last entry wins: "http=a:80;https=b:443;c:8080" gives c:8080 for an https target, not
    // b:443.
    return LastProxy(ReadWinHttpProxy(protocol, target));
  }

 private:
  [[nodiscard]] ProxyList ReadWinHttpProxy(std::string_view protocol, const net::Url& target) const {
    if (auto found = ReadUserSettings(protocol, target)) return std::move(*found);
    auto fallback = DefaultConfigProxies(protocol, target);
    if (fallback) return std::move(*fallback);
    if (!IsNotFound(fallback.error())) {
      LogWarning(FillIn(contract::kDefaultConfigFailed, {fallback.error().message()}));
    }
    return {};
  }

  // The user's settings in their order; none when they name nothing for the
  // target. Their record is released before the default configuration is read.
  [[nodiscard]] std::optional<ProxyList> ReadUserSettings(std::string_view protocol, const net::Url& target) const {
    auto config = QueryUserProxyConfig();
    if (!config) {
      LogWarning(FillIn(contract::kUserSettingsFailed, {config.error().message()}));
      return std::nullopt;
    }
    if ((*config)->fAutoDetect != FALSE) {
      auto found = AutoDetectProxies(protocol, target);
      if (found) return std::move(*found);
      if (!IsNotFound(found.error())) {
        LogDebug(FillIn(contract::kAutoDetectFailed, {found.error().message()}));
      }
    }
    if (const std::string script = TextOf((*config)->lpszAutoConfigUrl); !script.empty()) {
      auto found = AutoConfigUrlProxies(protocol, target, script);
      if (found) return std::move(*found);
      if (!IsNotFound(found.error())) {
        // The script's address may carry user information, like a proxy's.
        LogWarning(FillIn(contract::kAutoConfigUrlFailed,
                          {MaskCredentials(script), net::MaskUserinfoInText(found.error().message())}));
      }
    }
    auto named = ReadRecord(contract::kSourceNamedProxy, protocol, target, **config);
    if (named) return std::move(*named);
    return std::nullopt;
  }

  [[nodiscard]] Result<ProxyList> AutoDetectProxies(std::string_view protocol, const net::Url& target) const {
    return ScriptProxies(contract::kSourceAutoDetect, protocol, target, AutoDetectOptions());
  }

  [[nodiscard]] Result<ProxyList> AutoConfigUrlProxies(std::string_view protocol, const net::Url& target,
                                                       std::string_view script) const {
    const std::wstring url = Widen(script);
    return ScriptProxies(contract::kSourceAutoConfigUrl, protocol, target, AutoConfigUrlOptions(url.c_str()));
  }

  [[nodiscard]] Result<ProxyList> ScriptProxies(std::string_view source, std::string_view protocol,
                                                const net::Url& target,
                                                const WINHTTP_AUTOPROXY_OPTIONS& options) const {
    // Owns the record until the function returns, so its strings are still valid while ReadRecord
    // reads them.
    auto info = ProxyInfoForUrl(target, options);
    if (!info) return Fail(info.error());
    return ReadRecord(source, protocol, target, **info);
  }

  // One session per query, closed before the answer is read.
  [[nodiscard]] Result<ProxyInfo> ProxyInfoForUrl(const net::Url& target,
                                                  const WINHTTP_AUTOPROXY_OPTIONS& options) const {
    const std::wstring agent = Widen(contract::kQueryAgent);
    auto opened = OpenSession(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!opened) return Fail(opened.error());
    const SessionOwner session(*opened);
    const QueryTimeouts& timeouts = source_.Timeouts();
    if (const Status set =
            SetSessionTimeouts(session.Handle(), timeouts.resolve, timeouts.connect, timeouts.send, timeouts.receive);
        !set) {
      return Fail(set.error());
    }
    const std::wstring url = Widen(target.ToString());
    return QueryProxyForUrl(session.Handle(), url.c_str(), options);
  }

  [[nodiscard]] Result<ProxyList> DefaultConfigProxies(std::string_view protocol, const net::Url& target) const {
    auto info = QueryDefaultProxyConfig();
    if (!info) return Fail(info.error());
    return ReadRecord(contract::kSourceWinHttpDefault, protocol, target, **info);
  }

  // Serves two purposes: the first lookup in GetProxy and the timeouts for script queries.
  FileEnvSource source_;
};

}  // namespace

std::unique_ptr<SystemProvider> MakeSystemProvider() { return std::make_unique<WindowsProvider>(); }

}  // namespace korvex::proxy
