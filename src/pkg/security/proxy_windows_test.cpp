#include <gtest/gtest.h>

#include "pkg/registry/registry.h"
#include "pkg/security/proxy.h"
#include "support/registry_sandbox.h"

namespace korvex::security {
namespace {

constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

// The value lands where 32-bit programs see it, not in the 64-bit view.
TEST(ProxyStoreWindows, WritesThe32BitView) {
  testing::RegistrySandbox sandbox;
  ASSERT_TRUE(SetProxyConf("http://127.0.0.1:3128"));
  auto native = registry::GetString(kProxyKey, "URL", kKeyWow64_64Key);
  ASSERT_FALSE(native);
  EXPECT_TRUE(native.error().Is(kErrorFileNotFound));
  auto redirected = registry::GetString("SOFTWARE\\WOW6432Node\\Korvex\\Proxy", "URL", kKeyWow64_64Key);
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->size(), 64u);  // 21 bytes: two blocks
}

}  // namespace
}  // namespace korvex::security
