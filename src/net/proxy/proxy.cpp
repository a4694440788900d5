#include "net/proxy/proxy.h"

#include <cctype>

#include "net/proxy/url_parts.h"

namespace korvex::proxy {
namespace {

std::string LowerTrimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Built before main runs; only read afterwards.
const std::map<std::string, std::uint16_t, std::less<>> kDefaultPorts = {
    {"", 8443},
    {"http", 8443},
    {"https", 8443},
};

}  // namespace

const std::map<std::string, std::uint16_t, std::less<>>& DefaultPorts() { return kDefaultPorts; }

Result<Proxy> Proxy::Make(const net::Url& url, std::string_view source) {
  // A password with an unescaped "/", "?" or "#" ends the authority early,
  // and its first part would become the host and port that every log line
  // shows. Such an address is refused, and not repeated.
  if (url.path.find('@') != std::string::npos || url.query.find('@') != std::string::npos ||
      url.fragment.find('@') != std::string::npos) {
    return Fail("\"@\" after the host: a \"/\", \"?\" or \"#\" in the user information must be percent-encoded");
  }
  std::string protocol = LowerTrimmed(url.scheme);
  auto split = SplitHostPort(url);
  if (!split) return Fail(split.error());
  if (split->host.empty()) return Fail("empty host");
  std::uint16_t port = split->port;
  if (port == 0) {
    auto entry = kDefaultPorts.find(protocol);
    if (entry == kDefaultPorts.end()) entry = kDefaultPorts.find("");
    if (entry != kDefaultPorts.end()) port = entry->second;
  }
  if (port == 0) return Fail("port undefined");
  Proxy made;
  made.protocol_ = std::move(protocol);
  made.host_ = std::move(split->host);
  made.port_ = port;
  if (url.has_user) {
    made.username_ = url.username;
    if (url.has_password) made.password_ = url.password;
  }
  made.source_ = std::string(source);
  return made;
}

std::string Proxy::ToString() const {
  std::string mask;
  if (username_) mask = password_ ? "<username>:<password>@" : "<username>@";
  return source_ + "|" + protocol_ + "://" + mask + host_ + ":" + std::to_string(port_);
}

net::Url Proxy::ToUrl() const {
  net::Url url;
  url.scheme = protocol_;
  url.host = host_;
  url.port = std::to_string(port_);
  if (username_) {
    url.has_user = true;
    url.username = *username_;
    url.has_password = password_.has_value();
    url.password = password_.value_or("");
  }
  return url;
}

nlohmann::json Proxy::ToJsonObject() const {
  nlohmann::json object = nlohmann::json::object();
  object["protocol"] = protocol_;
  object["host"] = host_;
  object["port"] = port_;
  object["src"] = source_;
  object["username"] = username_ ? nlohmann::json(*username_) : nlohmann::json(nullptr);
  object["password"] = password_ ? nlohmann::json("<password>") : nlohmann::json(nullptr);
  return object;
}

std::string Proxy::ToJson() const {
  // nlohmann::json keeps object members sorted by name. Invalid UTF-8 in a
  // field would make dump throw; replace it instead.
  return ToJsonObject().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvex::proxy
