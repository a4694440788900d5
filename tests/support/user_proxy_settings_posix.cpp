/*
 * Lets both classes build and link without a registry: no state is kept, and each Seed fails with
 * a message, so a test cannot go on as if settings were in place.
 */
#include "support/user_proxy_settings.h"

namespace korvex::testing {

// Empty but complete, as the defaulted destructor needs a full type to delete through unique_ptr.
struct UserProxySettings::Impl {};

UserProxySettings::UserProxySettings() = default;
UserProxySettings::~UserProxySettings() = default;

bool UserProxySettings::Supported() { return false; }

::testing::AssertionResult UserProxySettings::Seed(std::uint32_t, std::string_view, std::string_view,
                                                   std::string_view) {
  return ::testing::AssertionFailure() << "no Internet proxy settings on this platform";
}

}  // namespace korvex::testing

namespace korvex::testing {

struct WinHttpDefaultProxy::Impl {};

WinHttpDefaultProxy::WinHttpDefaultProxy() = default;
WinHttpDefaultProxy::~WinHttpDefaultProxy() = default;

::testing::AssertionResult WinHttpDefaultProxy::Seed(std::string_view, std::string_view) {
  return ::testing::AssertionFailure() << "no WinHTTP settings on this platform";
}

}  // namespace korvex::testing
