// One proxy server, as every proxy source of the system hands it on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/url.h"

namespace korvex::proxy {

// A proxy server: a value, immutable once made.
class Proxy {
 public:
  // Fails with "empty host", "port undefined", the URL error of
  // SplitHostPort, or a refusal of user information cut short by an
  // unescaped "/", "?" or "#". A port of 0 is replaced from DefaultPorts.
  [[nodiscard]] static Result<Proxy> Make(const net::Url& url, std::string_view source);

  // Host without port; an IPv6 literal keeps its brackets.
  [[nodiscard]] const std::string& Host() const { return host_; }
  // Never 0.
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // Lower-case scheme; empty when the address had none.
  [[nodiscard]] const std::string& Protocol() const { return protocol_; }
  // Where the proxy was found ("ConfigurationFile", "Environment[HTTPS_PROXY]", ...).
  [[nodiscard]] const std::string& Source() const { return source_; }
  // The user name; none without user information.
  [[nodiscard]] const std::optional<std::string>& Username() const { return username_; }
  // The password; none without one (a user name alone has none).
  [[nodiscard]] const std::optional<std::string>& Password() const { return password_; }

  // "SOURCE|PROTOCOL://MASKHOST:PORT", credentials masked; safe to log.
  [[nodiscard]] std::string ToString() const;
  // The JSON object of ToJsonObject as text, members in ascending order of
  // their names.
  [[nodiscard]] std::string ToJson() const;
  // protocol, host, port, src, username (null without user information) and
  // password (null, or the mask "<password>", never the password).
  [[nodiscard]] nlohmann::json ToJsonObject() const;
  // The proxy as a URL to connect through, credentials included: never log
  // its text unmasked.
  [[nodiscard]] net::Url ToUrl() const;

 private:
  Proxy() = default;

  std::string protocol_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string source_;
};

// Protocol to default port: "", "http" and "https", each to 8443.
[[nodiscard]] const std::map<std::string, std::uint16_t, std::less<>>& DefaultPorts();

}  // namespace korvex::proxy
