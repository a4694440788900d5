#include "net/proxy/proxy_setting.h"

#include <span>
#include <vector>

#include "base/path.h"
#include "crypto/base64.h"
#include "crypto/cipher.h"
#include "log/logger.h"
#include "net/proxy/discovery.h"
#include "net/proxy/proxy_passphrase.h"
#include "net/proxy/url_parts.h"
#include "net/proxy_address.h"
#include "net/url.h"
#include "registry/registry.h"

namespace korvex::proxy {
namespace {

constexpr std::uint32_t kReadAccess = registry::kKeyWow64_32Key;  // with the query right: 0x0201
// SetPrivateString adds the set and WRITE_DAC rights: 0x40203.
constexpr std::uint32_t kWriteAccess = registry::kKeyQueryValue | registry::kKeyWow64_32Key;

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string ProxyPassphrase() {
  std::string key;
  key.reserve(30);
  for (const char* piece : {passphrase::kPiece1, passphrase::kPiece2, passphrase::kPiece3, passphrase::kPiece4,
                            passphrase::kPiece5}) {
    key += piece;
  }
  return key;
}

Status StoreProxySetting(std::string_view address) {
  crypto::Bytes stored;
  if (!address.empty()) {
    // Stored only when every request could use it: what the transport cannot
    // parse or reach is refused here, not found out pass after pass.
    if (auto usable = net::ParseUsableProxyAddress(address); !usable) {
      return Fail(Error::Wrap("invalid proxy settings, nothing stored", usable.error()));
    }
    auto encrypted = crypto::Encrypt(AsBytes(address), ProxyPassphrase());
    if (!encrypted) return Fail(Error::Wrap("error encrypting proxy settings to registry", encrypted.error()));
    stored = std::move(*encrypted);
  }
  // Creating the key and writing the value are one registry call here, so
  // both failures read alike.
  if (auto written = registry::SetPrivateString(kProxyKey, "URL", crypto::Base64Encode(stored), kWriteAccess);
      !written) {
    return Fail(Error::Wrap("could not set proxy settings in registry", written.error(), " "));
  }
  return {};
}

std::string StoredProxyUrl() {
  if (auto key = registry::CheckKey(kProxyKey, kReadAccess); !key) {
    LogDebug("proxy settings path not found in registry: " + key.error().message());
    return {};
  }
  auto text = registry::GetString(kProxyKey, "URL", kReadAccess);
  if (!text || text->empty()) {
    LogDebug("proxy settings value not found in registry");
    return {};
  }
  auto data = crypto::Base64Decode(*text);
  if (!data) {
    LogError("error decoding proxy setting from registry: " + data.error().message());
    return {};
  }
  if (data->empty()) {
    LogDebug("found default proxy setting");
    return {};
  }
  auto plaintext = crypto::Decrypt(*data, ProxyPassphrase());
  if (!plaintext) {
    LogError("error decrypting proxy settings from registry: " + plaintext.error().message());
    return {};
  }
  return std::string(plaintext->begin(), plaintext->end());
}

std::string DiscoveredProxyUrl(std::string_view base_url, std::string_view request_url) {
  if (auto key = registry::CheckKey(registry::kKorvexKey, kReadAccess); !key) {
    LogError("error getting korvex key: " + key.error().message());
    return {};
  }
  auto enabled = registry::GetInteger(registry::kKorvexKey, "AutoProxyEnabled", kReadAccess);
  if (!enabled || *enabled != 1) return {};
  auto base = net::Url::Parse(base_url);
  if (!base) {
    LogWarning(base.error().message());
    return {};
  }
  // Discovery keeps only scheme and host: the proxy is the one for the
  // backend's host, even for a request to an absolute address elsewhere.
  net::Url target = std::move(*base);
  target.path = PosixJoin({target.path, request_url});
  const auto found = MakeSystemProvider()->GetHttpsProxy(target.ToString());
  if (!found) return {};
  return found->ToUrl().ToString();
}

std::string ProxyUrlForRequest(std::string_view base_url, std::string_view request_url) {
  if (std::string configured = StoredProxyUrl(); !configured.empty()) {
    LogDebug("Using configured Proxy: " + MaskCredentials(configured));
    return configured;
  }
  std::string detected = DiscoveredProxyUrl(base_url, request_url);
  if (!detected.empty()) LogDebug("Using automatically detected Proxy: " + MaskCredentials(detected));
  return detected;
}

}  // namespace korvex::proxy
