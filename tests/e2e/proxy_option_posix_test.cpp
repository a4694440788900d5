// -proxy_uri when the setting cannot be stored: the cause on standard error
// and exit status 1, so that an installer is never told it worked. On the
// registry stand-in the key cannot be made where a value of its name lies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"

namespace korvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProxyOptionPosix, AProxyThatCannotBeStoredEndsWithStatusOne) {
  RegistrySandbox registry;
  const std::filesystem::path root = std::getenv("KORVEX_REGISTRY_ROOT");
  std::filesystem::create_directories(root / "SOFTWARE" / "Korvex");
  ASSERT_TRUE(WriteWholeFile((root / "SOFTWARE" / "Korvex" / "Proxy").string(), "REG_SZ\nin the way\n"));

  const UpdaterRun run = RunUpdater({"-proxyURI", "http://user:Sup3rSecretPw@proxy.example:3128"});
  EXPECT_EQ(run.status, 1) << run.failure;
  EXPECT_THAT(run.err, HasSubstr("level=error"));
  EXPECT_THAT(run.err, Not(HasSubstr("Sup3rSecretPw")));
}

}  // namespace
}  // namespace korvex::testing
