#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "net/proxy/proxy_setting.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvex::proxy {
namespace {

using ::testing::StartsWith;

// The stand-in's root below a regular file: no key can be created, whoever
// runs the test (root included).
TEST(ProxyStorePosix, FailureToStoreIsReturnedWithItsCauseAndNoSecret) {
  testing::TempDir dir;
  const std::string blocker = dir.Join("file");
  ASSERT_TRUE(testing::WriteWholeFile(blocker, "x"));
  testing::ScopedEnv root({{"KORVEX_REGISTRY_ROOT", blocker + "/registry"}});
  testing::LogSink log;
  const Status stored = StoreProxySetting("http://user:Sup3rSecretPw@127.0.0.1:3128");
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().message(), StartsWith("could not set proxy settings in registry "));
  EXPECT_NE(stored.error().inner(), nullptr);
  EXPECT_THAT(stored.error().message(), ::testing::Not(::testing::HasSubstr("Sup3rSecretPw")));
  EXPECT_TRUE(log.Lines().empty());  // the command line logs it, once
}

// The stored proxy may carry a password: only its owner (root, for the
// service) may read the key or the value.
TEST(ProxyStorePosix, StoredProxyIsPrivate) {
  namespace fs = std::filesystem;
  testing::RegistrySandbox sandbox;
  ASSERT_TRUE(StoreProxySetting("http://user:Sup3rSecretPw@127.0.0.1:3128"));
  const fs::path key = fs::path(std::getenv("KORVEX_REGISTRY_ROOT")) / "SOFTWARE" / "Korvex" / "Proxy";
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(key / "URL").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(StoredProxyUrl(), "http://user:Sup3rSecretPw@127.0.0.1:3128");
}

}  // namespace
}  // namespace korvex::proxy
