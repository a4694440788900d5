// The stored proxy setting: an address kept encrypted in the registry
// (HKLM "SOFTWARE\Korvex\Proxy" value "URL", 32-bit view, in a key readable
// by SYSTEM and Administrators only), and the choice of proxy for each
// backend request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::proxy {

// Stores the address encrypted, or clears the stored one when the address is
// empty. An address that this build's transport could not use
// (net::ParseUsableProxyAddress) is refused and nothing is stored; a usable
// one is kept exactly as given. Errors: "invalid proxy settings, nothing
// stored: …", "error encrypting proxy settings to registry: …", "could not
// set proxy settings in registry …"; the caller logs them.
[[nodiscard]] Status StoreProxySetting(std::string_view address);

// The proxy for one backend request, given the client's base URL and the
// request's address as the caller wrote it: the stored address when there is
// one, else (with "AutoProxyEnabled" 1 under SOFTWARE\Korvex) the one that
// discovery finds for the backend's host, else empty. The registry is read on
// every call. The answer carries any credentials: never log it unmasked.
[[nodiscard]] std::string ProxyUrlForRequest(std::string_view base_url, std::string_view request_url);

// The stored, decrypted address, or empty text. Failures are logged.
[[nodiscard]] std::string StoredProxyUrl();
// The discovered proxy's URL text, or empty text when discovery is off or
// finds nothing.
[[nodiscard]] std::string DiscoveredProxyUrl(std::string_view base_url, std::string_view request_url);

// The build's proxy passphrase, joined from its pieces. Never log it.
[[nodiscard]] std::string ProxyPassphrase();

// The registry key of the stored proxy.
inline constexpr std::string_view kProxyKey = "SOFTWARE\\Korvex\\Proxy";

}  // namespace korvex::proxy
