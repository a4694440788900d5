/*
 * Checks GetInstallPath with POSIX paths against a sandboxed registry: the directory must come
 * back exactly as stored, while the executable's path is joined and cleaned.
 */
#include <gtest/gtest.h>

#include "install/install_dir.h"
#include "support/registry_sandbox.h"

namespace korvex::install {
namespace {

class GetInstallPathPosixTest : public ::testing::Test {
 protected:
  korvex::testing::RegistrySandbox registry_;
};

TEST_F(GetInstallPathPosixTest, DirectoryAsStoredExecutableCleaned) {
  struct Case {
    const char* stored;
    const char* exe;
  };
  const Case cases[] = {
      {"/opt/korvex", "/opt/korvex/korvex-service-updater-windows-x64.exe"},
      {"/opt/korvex/", "/opt/korvex/korvex-service-updater-windows-x64.exe"},
      {"/opt//korvex/./bin/../", "/opt/korvex/korvex-service-updater-windows-x64.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each round overwrites the value of the one before, so the cases share one sandbox.
    ASSERT_TRUE(registry_.SeedInstallPath(c.stored));
    auto got = GetInstallPath();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // "/opt//korvex/./bin/../" keeps its odd spelling here; only exe_path shrinks to "/opt/korvex"
    // plus the name.
    EXPECT_EQ(got->dir, c.stored);
    EXPECT_EQ(got->exe_path, c.exe);
  }
}

}  // namespace
}  // namespace korvex::install
