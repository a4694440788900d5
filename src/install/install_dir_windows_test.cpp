/*
 * Checks GetInstallPath with Windows paths against a sandboxed registry: which spellings survive
 * in the directory and the executable's path, and which registry view is read.
 */
#include <gtest/gtest.h>

#include "install/install_dir.h"
#include "registry/registry.h"
#include "support/registry_sandbox.h"

namespace korvex::install {
namespace {

class GetInstallPathWindowsTest : public ::testing::Test {
 protected:
  korvex::testing::RegistrySandbox registry_;
};

TEST_F(GetInstallPathWindowsTest, DirectoryAsStoredExecutableCleaned) {
  struct Case {
    const char* stored;
    const char* exe;
  };
  const Case cases[] = {
      {"C:\\Program Files (x86)\\Korvex", "C:\\Program Files (x86)\\Korvex\\korvex-service-updater-windows-x64.exe"},
      {"C:\\Korvex\\", "C:\\Korvex\\korvex-service-updater-windows-x64.exe"},
      {"C:/Korvex//bin/", "C:\\Korvex\\bin\\korvex-service-updater-windows-x64.exe"},
      {"\\\\server\\share\\Korvex", "\\\\server\\share\\Korvex\\korvex-service-updater-windows-x64.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(registry_.SeedInstallPath(c.stored));
    auto got = GetInstallPath();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // "C:/Korvex//bin/" stays as stored here, while exe_path gets backslashes and single
    // separators; the leading pair of a UNC path is kept in both.
    EXPECT_EQ(got->dir, c.stored);
    EXPECT_EQ(got->exe_path, c.exe);
  }
}

TEST_F(GetInstallPathWindowsTest, ReadsOnlyThe32BitView) {
  // The value is set in the 64-bit view alone. GetInstallPath asks with kKeyWow64_32Key, so it
  // must report file not found and not fall back to this valid absolute path.
  ASSERT_TRUE(registry_.SetString64View(registry::kKorvexKey, "InstallPath", "C:\\Program Files\\Korvex"));
  auto got = GetInstallPath();
  ASSERT_FALSE(got.has_value()) << got->dir;
  EXPECT_EQ(got.error().code(), kErrorFileNotFound);
}

}  // namespace
}  // namespace korvex::install
