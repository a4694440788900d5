// Proxy discovery from a proxy configuration file and the environment, the
// bypass check of a target, and the discovery that MakeSystemProvider hands
// out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

namespace korvex::proxy {

// The error "No proxy found", in the not-found category: a source that has
// nothing to say.
[[nodiscard]] Error NotFoundError();
// True for an error made by NotFoundError: not found itself and carrying no
// system number. A wrapper of one is not, nor a system's "not found".
[[nodiscard]] bool IsNotFound(const Error& err);

// True when the target must not use a proxy by the list (entries split at
// separator): net::BypassListCovers with the target's host and port (the scheme's
// default when it has none).
[[nodiscard]] bool IsBypassed(const net::Url& target, std::string_view list, std::string_view separator);

// Milliseconds, for the WinHTTP session that evaluates auto-configuration.
struct QueryTimeouts {
  int resolve = 5000;
  int connect = 5000;
  int send = 20000;
  int receive = 20000;
};

// The file and environment half of discovery. Immutable, so any number of
// threads may use one.
class FileEnvSource {
 public:
  // Reads a variable; unset reads as "".
  using EnvReader = std::function<std::string(std::string_view)>;

  // The process environment, no configuration file.
  FileEnvSource();
  // config_file empty: none.
  FileEnvSource(std::string config_file, EnvReader get_env);

  [[nodiscard]] const QueryTimeouts& Timeouts() const { return timeouts_; }

  // The file's proxy for the protocol, else the environment's for the target
  // (a record made by ParseTargetUrl); none for none. Never fails.
  [[nodiscard]] std::optional<Proxy> Get(std::string_view protocol, const net::Url& target) const;

  // Protocol (lower case) to address text; empty without a configured file.
  [[nodiscard]] Result<std::map<std::string, std::string>> ReadConfigFile() const;
  // The environment's proxy for the protocol, unless NO_PROXY or no_proxy
  // covers the target.
  [[nodiscard]] std::optional<Proxy> EnvironmentProxy(std::string_view protocol, const net::Url& target) const;

 private:
  [[nodiscard]] std::optional<Proxy> ConfigFileProxy(std::string_view protocol) const;
  // The proxy of one variable; NotFoundError when it is unset or blank.
  [[nodiscard]] Result<Proxy> ParseEnvProxy(std::string_view name) const;
  [[nodiscard]] Result<net::Url> ParseEnvUrl(std::string_view name) const;

  std::string config_file_;
  EnvReader get_env_;
  QueryTimeouts timeouts_;
};

// Discovery for one request, as MakeSystemProvider gives it.
class SystemProvider {
 public:
  virtual ~SystemProvider() = default;
  // The proxy for the protocol (also the target's default scheme) and the
  // target's address text; none for none. Never fails.
  [[nodiscard]] virtual std::optional<Proxy> GetProxy(std::string_view protocol,
                                                      std::string_view target_url) const = 0;
  [[nodiscard]] std::optional<Proxy> GetHttpsProxy(std::string_view target_url) const {
    return GetProxy("https", target_url);
  }
};

// Discovery through the file and the environment alone.
class FileEnvProvider final : public SystemProvider {
 public:
  [[nodiscard]] std::optional<Proxy> GetProxy(std::string_view protocol, std::string_view target_url) const override;

 private:
  FileEnvSource source_;
};

// The platform's discovery, with no proxy configuration file: the file and
// the environment, and on Windows then what the system names.
[[nodiscard]] std::unique_ptr<SystemProvider> MakeSystemProvider();

}  // namespace korvex::proxy
