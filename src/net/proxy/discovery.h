// Proxy discovery from a proxy configuration file and the environment, the
// bypass-list matcher, and the discovery that NewProvider hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

namespace korvex::api::proxy {

// The error "No proxy found": a source that has nothing to say.
[[nodiscard]] Error notFoundError();
// True exactly for an error made by notFoundError; a wrapper of one is not.
[[nodiscard]] bool isNotFound(const Error& err);

// The file and environment half of discovery. Read-only after init, so any
// number of threads may use one.
struct provider {
  std::string configFile;  // the proxy configuration file; empty: none
  std::function<std::string(std::string_view)> getEnv;  // unset reads as ""
  // Milliseconds, for the WinHTTP session that evaluates auto-configuration.
  std::int64_t resolveTimeout = 0;
  std::int64_t connectTimeout = 0;
  std::int64_t sendTimeout = 0;
  std::int64_t receiveTimeout = 0;

  // The process environment and the timeouts 5000, 5000, 20000, 20000.
  void init();

  // The file's proxy for the protocol, else the environment's for the target
  // (a record made by ParseTargetURL); nullptr for none. Never fails.
  [[nodiscard]] ProxyPtr get(std::string_view protocol, const Url& target) const;

  [[nodiscard]] ProxyPtr readConfigFileProxy(std::string_view protocol) const;
  // Protocol (lower case) to address text; empty without a configured file.
  [[nodiscard]] Result<std::map<std::string, std::string>> unmarshalProxyConfigFile() const;
  [[nodiscard]] ProxyPtr readSystemEnvProxy(std::string_view protocol, const Url& target) const;
  // The proxy of one variable; notFoundError when it is unset or blank.
  [[nodiscard]] Result<ProxyPtr> parseEnvProxy(std::string_view name) const;
  [[nodiscard]] Result<Url> parseEnvURL(std::string_view name) const;
  // True when the target must not use a proxy by the list (entries split at
  // separator): BypassListCovers with the target's host and port (the
  // scheme's default when it has none).
  [[nodiscard]] bool isProxyBypass(const Url& target, std::string_view list, std::string_view separator) const;
};

// Writes one line to standard error after a "2006/01/02 15:04:05 " local
// date and time, adding the closing line break when the text has none. The
// line is written whole.
void writeDiagnostic(std::string_view text);

// Tests: lines go to the sink, without their date and time, until reset
// with nullptr.
void setDiagnosticSinkForTesting(std::function<void(std::string_view)> sink);

// Discovery for one request, as NewProvider gives it.
class SystemProvider {
 public:
  virtual ~SystemProvider() = default;
  // The proxy for the protocol (also the target's default scheme) and the
  // target's address text; nullptr for none. Never fails.
  [[nodiscard]] virtual ProxyPtr GetProxy(std::string_view protocol, std::string_view targetUrl) const = 0;
  [[nodiscard]] ProxyPtr GetHTTPSProxy(std::string_view targetUrl) const { return GetProxy("https", targetUrl); }
};

// Discovery through the file and the environment alone.
class fileEnvProvider final : public SystemProvider {
 public:
  fileEnvProvider() { base_.init(); }
  [[nodiscard]] ProxyPtr GetProxy(std::string_view protocol, std::string_view targetUrl) const override;

 private:
  provider base_;
};

// A new discovery with no proxy configuration file (platform file).
[[nodiscard]] std::shared_ptr<SystemProvider> NewProvider();

}  // namespace korvex::api::proxy
