#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/security/proxy.h"
#include "support/log_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvex::security {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The stand-in's root below a regular file: no key can be created, whoever
// runs the test (root included).
TEST(ProxyStorePosix, FailureToStoreIsLoggedAtErrorLevelAndReturned) {
  testing::TempDir dir;
  const std::string blocker = dir.Join("file");
  ASSERT_TRUE(testing::WriteWholeFile(blocker, "x"));
  testing::ScopedEnv root({{"KORVEX_REGISTRY_ROOT", blocker + "/registry"}});
  testing::LogSink log;
  const Status stored = SetProxyConf("http://user:Sup3rSecretPw@127.0.0.1:3128");
  ASSERT_FALSE(stored);
  EXPECT_THAT(log.Lines(), ElementsAre(StartsWith("ERRO could not set proxy settings in registry ")));
  EXPECT_THAT(log.Lines()[0], ::testing::Not(::testing::HasSubstr("Sup3rSecretPw")));
}

}  // namespace
}  // namespace korvex::security
