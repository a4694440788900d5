#include <windows.h>
#include <winhttp.h>

#include <string>

#include "net/proxy/discovery.h"
#include "log/logger.h"
#include "net/proxy/url_parts.h"
#include "net/proxy/winhttp_answer.h"
#include "net/proxy/winhttp_records.h"

namespace korvex::api::proxy {
namespace {

constexpr std::string_view kAgent = "korvex_updater";

// Releases a record WinHTTP filled when the owner goes out of scope.
class RecordOwner {
 public:
  explicit RecordOwner(Allocated record) : record_(record) {}
  RecordOwner(const RecordOwner&) = delete;
  RecordOwner& operator=(const RecordOwner&) = delete;
  ~RecordOwner() {
    if (record_.absent()) return;
    if (const Status freed = record_.Free(); !freed) {
      LogWarning("[proxy.Provider.readWinHttp] Failed to free struct \"" + std::string(record_.TypeName()) +
                 "\": " + freed.error().message());
    }
  }

 private:
  Allocated record_;
};

// Closes a query session when the owner goes out of scope.
class SessionOwner {
 public:
  explicit SessionOwner(HInternet handle) : handle_(handle) {}
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;
  ~SessionOwner() {
    if (const Status closed = CloseHandle(handle_); !closed) {
      LogWarning("[proxy.Provider.closeHandle] Failed to close handle \"" + std::to_string(handle_) +
                 "\": " + closed.error().message());
    }
  }
  [[nodiscard]] HInternet get() const { return handle_; }

 private:
  HInternet handle_;
};

// The file and the environment first, then what Windows itself names.
class providerWindows final : public SystemProvider {
 public:
  providerWindows() { base_.init(); }

  [[nodiscard]] ProxyPtr GetProxy(std::string_view protocol, std::string_view targetUrl) const override {
    const Url target = ParseTargetURL(targetUrl, protocol);
    if (ProxyPtr found = base_.get(protocol, target)) return found;
    return lastProxy(readWinHttpProxy(protocol, target));
  }

 private:
  [[nodiscard]] ProxyList readWinHttpProxy(std::string_view protocol, const Url& target) const {
    auto config = GetIEProxyConfigForCurrentUser();
    if (!config) {
      LogWarning("[proxy.Provider.readWinHttpProxy] Failed to read IE proxy config: " + config.error().message());
    } else {
      const RecordOwner owner(&*config);
      if (config->FAutoDetect != 0) {
        auto found = getProxyAutoDetect(protocol, target);
        if (found) return std::move(*found);
        if (!isNotFound(found.error())) {
          LogDebug("[proxy.Provider.readWinHttpProxy] No proxy discovered via AutoDetect: " +
                   found.error().message());
        }
      }
      if (const std::string script = LpwstrToString(config->LpszAutoConfigUrl); !script.empty()) {
        auto found = getProxyAutoConfigUrl(protocol, target, script);
        if (found) return std::move(*found);
        if (!isNotFound(found.error())) {
          // The script's address may carry user information, like a proxy's.
          LogWarning("[proxy.Provider.readWinHttpProxy] No proxy discovered via AutoConfigUrl, " +
                     MaskCredentials(script) + ": " + MaskUserinfoInText(found.error().message()));
        }
      }
      auto named = parseProxyInfo(base_, kSrcNamedProxy, protocol, target, config->LpszProxy,
                                  config->LpszProxyBypass);
      if (named) return std::move(*named);
    }
    auto fallback = getProxyWinHttpDefault(protocol, target);
    if (fallback) return std::move(*fallback);
    if (!isNotFound(fallback.error())) {
      LogWarning("[proxy.Provider.readWinHttpProxy] Failed to parse WinHttp default proxy info: " +
                 fallback.error().message());
    }
    return {};
  }

  [[nodiscard]] Result<ProxyList> getProxyAutoDetect(std::string_view protocol, const Url& target) const {
    AutoProxyOptions options{};
    options.DwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.DwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.FAutoLogonIfChallenged = TRUE;
    return getProxyForUrl(kSrcAutoDetect, protocol, target, options);
  }

  [[nodiscard]] Result<ProxyList> getProxyAutoConfigUrl(std::string_view protocol, const Url& target,
                                                        std::string_view script) const {
    const LpwstrBuffer url = StringToLpwstr(script);
    AutoProxyOptions options{};
    options.DwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.LpszAutoConfigUrl = url.get();
    options.FAutoLogonIfChallenged = TRUE;
    return getProxyForUrl(kSrcAutoConfigUrl, protocol, target, options);
  }

  [[nodiscard]] Result<ProxyList> getProxyForUrl(std::string_view src, std::string_view protocol, const Url& target,
                                                 const AutoProxyOptions& options) const {
    auto info = getProxyInfoForUrl(target, options);
    if (!info) return Fail(info.error());
    const RecordOwner owner(&*info);
    return parseProxyInfo(base_, src, protocol, target, info->LpszProxy, info->LpszProxyBypass);
  }

  // One session per query, closed before the answer is read.
  [[nodiscard]] Result<ProxyInfo> getProxyInfoForUrl(const Url& target, const AutoProxyOptions& options) const {
    const LpwstrBuffer agent = StringToLpwstr(kAgent);
    auto opened = Open(agent.get(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!opened) return Fail(opened.error());
    const SessionOwner session(*opened);
    if (const Status set = SetTimeouts(session.get(), static_cast<int>(base_.resolveTimeout),
                                       static_cast<int>(base_.connectTimeout), static_cast<int>(base_.sendTimeout),
                                       static_cast<int>(base_.receiveTimeout));
        !set) {
      return Fail(set.error());
    }
    const LpwstrBuffer url = StringToLpwstr(target.ToString());
    return GetProxyForUrl(session.get(), url.get(), options);
  }

  [[nodiscard]] Result<ProxyList> getProxyWinHttpDefault(std::string_view protocol, const Url& target) const {
    auto info = GetDefaultProxyConfiguration();
    if (!info) return Fail(info.error());
    const RecordOwner owner(&*info);
    return parseProxyInfo(base_, kSrcWinHttpDefault, protocol, target, info->LpszProxy, info->LpszProxyBypass);
  }

  provider base_;
};

}  // namespace

std::shared_ptr<SystemProvider> NewProvider() { return std::make_shared<providerWindows>(); }

}  // namespace korvex::api::proxy
