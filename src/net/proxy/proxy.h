// One proxy server, as every proxy source of the system hands it on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/url.h"

namespace korvex::api::proxy {

// A proxy server. Immutable once made, so holders share it freely.
class Proxy {
 public:
  virtual ~Proxy() = default;

  // Host without port; an IPv6 literal keeps its brackets.
  [[nodiscard]] virtual std::string Host() const = 0;
  // The JSON object of toMap, members in ascending order of their names.
  [[nodiscard]] virtual Result<std::string> MarshalJSON() const = 0;
  // The password and whether one is present.
  [[nodiscard]] virtual std::pair<std::string, bool> Password() const = 0;
  // Never 0.
  [[nodiscard]] virtual std::uint16_t Port() const = 0;
  // Lower-case scheme; empty when the address had none.
  [[nodiscard]] virtual std::string Protocol() const = 0;
  // Where the proxy was found ("ConfigurationFile", "Environment[HTTPS_PROXY]", ...).
  [[nodiscard]] virtual std::string Src() const = 0;
  // "SRC|PROTOCOL://MASKHOST:PORT", credentials masked; safe to log.
  [[nodiscard]] virtual std::string String() const = 0;
  // The proxy as a URL to connect through, credentials included: never log
  // its text unmasked.
  [[nodiscard]] virtual Url URL() const = 0;
  // The user name and whether user information is present.
  [[nodiscard]] virtual std::pair<std::string, bool> Username() const = 0;
  // protocol, host, port, src, username (null without user information) and
  // password (null, or the mask "<password>", never the password).
  [[nodiscard]] virtual nlohmann::json toMap() const = 0;
};

using ProxyPtr = std::shared_ptr<const Proxy>;

// User information of a proxy address.
struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

// The only Proxy: filled once by init, never changed afterwards.
class proxy final : public Proxy {
 public:
  // Fails with "nil URL", "empty host", "port undefined" or the URL error of
  // SplitHostPort. A port of 0 is replaced from the default-port table.
  [[nodiscard]] Status init(const Url* url, std::string_view src);

  std::string Host() const override { return host_; }
  Result<std::string> MarshalJSON() const override;
  std::pair<std::string, bool> Password() const override;
  std::uint16_t Port() const override { return port_; }
  std::string Protocol() const override { return protocol_; }
  std::string Src() const override { return src_; }
  std::string String() const override;
  Url URL() const override;
  std::pair<std::string, bool> Username() const override;
  nlohmann::json toMap() const override;

 private:
  std::string protocol_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const UserInfo> user_;  // null: no user information
  std::string src_;
};

// A proxy from a parsed URL and a label of its source.
[[nodiscard]] Result<ProxyPtr> NewProxy(const Url* url, std::string_view src);

// Protocol to default port: "", "http" and "https", each to 8443.
[[nodiscard]] const std::map<std::string, std::uint16_t, std::less<>>& DefaultPorts();

}  // namespace korvex::api::proxy
