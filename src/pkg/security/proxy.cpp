#include "pkg/security/proxy.h"

#include "log/logger.h"

namespace korvex::security {

void SetProxyConf(std::string_view /*address*/) {
  // The encrypted store is not built yet. Fail loudly rather than pretend the
  // setting was kept; the address itself may hold a password and is not logged.
  LogError("Failed to store the proxy setting: the encrypted proxy store is not available in this build");
}

std::string GetProxyURL(std::string_view /*base_url*/, std::string_view /*request_url*/) { return {}; }

}  // namespace korvex::security
