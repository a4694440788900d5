// The stored proxy setting.
#pragma once

#include <string>
#include <string_view>

namespace korvex::security {

// Stores the proxy address encrypted in the registry, or clears it when the
// address is empty. Reports failures only in the log.
void SetProxyConf(std::string_view address);

// The proxy for one backend request, given the client's base URL and the
// request's address as the caller wrote it; empty for none. For now always
// empty: the stored setting and discovery are not built yet.
[[nodiscard]] std::string GetProxyURL(std::string_view base_url, std::string_view request_url);

}  // namespace korvex::security
