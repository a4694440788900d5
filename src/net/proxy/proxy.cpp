#include "net/proxy/proxy.h"

#include <cctype>

#include "net/proxy/url_parts.h"

namespace korvex::api::proxy {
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

Status proxy::init(const Url* url, std::string_view src) {
  if (url == nullptr) return Fail("nil URL");
  // A password with an unescaped "/", "?" or "#" ends the authority early,
  // and its first part would become the host and port that every log line
  // shows. Such an address is refused, and not repeated.
  if (url->path.find('@') != std::string::npos || url->query.find('@') != std::string::npos ||
      url->fragment.find('@') != std::string::npos) {
    return Fail("\"@\" after the host: a \"/\", \"?\" or \"#\" in the user information must be percent-encoded");
  }
  std::string protocol = LowerTrimmed(url->scheme);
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
  protocol_ = std::move(protocol);
  host_ = std::move(split->host);
  port_ = port;
  if (url->has_user) {
    user_ = std::make_shared<const UserInfo>(UserInfo{url->username, url->password, url->has_password});
  }
  src_ = std::string(src);
  return {};
}

std::pair<std::string, bool> proxy::Username() const {
  if (!user_) return {"", false};
  return {user_->username, true};
}

std::pair<std::string, bool> proxy::Password() const {
  if (!user_) return {"", false};
  return {user_->password, user_->has_password};
}

std::string proxy::String() const {
  std::string mask;
  if (user_) mask = user_->has_password ? "<username>:<password>@" : "<username>@";
  return src_ + "|" + protocol_ + "://" + mask + host_ + ":" + std::to_string(port_);
}

Url proxy::URL() const {
  Url url;
  url.scheme = protocol_;
  url.host = host_;
  url.port = std::to_string(port_);
  if (user_) {
    url.has_user = true;
    url.username = user_->username;
    url.password = user_->password;
    url.has_password = user_->has_password;
  }
  return url;
}

nlohmann::json proxy::toMap() const {
  nlohmann::json map = nlohmann::json::object();
  map["protocol"] = protocol_;
  map["host"] = host_;
  map["port"] = port_;
  map["src"] = src_;
  map["username"] = user_ ? nlohmann::json(user_->username) : nlohmann::json(nullptr);
  map["password"] = user_ && user_->has_password ? nlohmann::json("<password>") : nlohmann::json(nullptr);
  return map;
}

Result<std::string> proxy::MarshalJSON() const {
  // nlohmann::json keeps object members sorted by name. Invalid UTF-8 in a
  // field would make dump throw; replace it instead.
  return toMap().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ProxyPtr> NewProxy(const Url* url, std::string_view src) {
  auto made = std::make_shared<proxy>();
  if (auto ok = made->init(url, src); !ok) return Fail(ok.error());
  return ProxyPtr(std::move(made));
}

}  // namespace korvex::api::proxy
