// The stored proxy setting.
#pragma once

#include <string_view>

namespace korvex::security {

// Stores the proxy address encrypted in the registry, or clears it when the
// address is empty. Reports failures only in the log.
void SetProxyConf(std::string_view address);

}  // namespace korvex::security
