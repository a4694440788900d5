#include "install/install_dir.h"

#include <gtest/gtest.h>

#include "registry/registry.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::TempDir;

class GetInstallPathTest : public ::testing::Test {
 protected:
  korvex::testing::RegistrySandbox registry_;
};

TEST_F(GetInstallPathTest, Failures) {
  auto noKey = GetInstallPath();
  ASSERT_FALSE(noKey.has_value()) << noKey->dir;
  EXPECT_EQ(noKey.error().code(), kErrorFileNotFound);
  EXPECT_EQ(noKey.error().message(), SystemMessage(kErrorFileNotFound));

  // The key holds other values but not this one.
  ASSERT_TRUE(registry_.SetDword(registry::kKorvexKey, "AutoProxyEnabled", 1));
  auto noValue = GetInstallPath();
  ASSERT_FALSE(noValue.has_value()) << noValue->dir;
  EXPECT_EQ(noValue.error().code(), kErrorFileNotFound);

  ASSERT_TRUE(registry_.SetDword(registry::kKorvexKey, "InstallPath", 1));
  auto wrongType = GetInstallPath();
  ASSERT_FALSE(wrongType.has_value()) << wrongType->dir;
  EXPECT_EQ(wrongType.error().message(), "unexpected key value type");
}

TEST_F(GetInstallPathTest, AnEmptyOrRelativeValueIsRefused) {
  // An expandable string is read as stored: unexpanded, it is relative too.
  ASSERT_TRUE(registry_.SetExpandString(registry::kKorvexKey, "InstallPath", "%ProgramFiles(x86)%\\Korvex"));
  auto expandable = GetInstallPath();
  ASSERT_FALSE(expandable.has_value()) << expandable->dir;
  EXPECT_EQ(expandable.error().message(), "InstallPath \"%ProgramFiles(x86)%\\\\Korvex\" is not an absolute path");

  for (const char* stored : {"", "Korvex", "logs/../Korvex", "C:Korvex"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(registry_.SeedInstallPath(stored));
    auto got = GetInstallPath();
    ASSERT_FALSE(got.has_value()) << got->dir;
    EXPECT_NE(got.error().message().find("is not an absolute path"), std::string::npos) << got.error().message();
  }
}

TEST(WriteInstallFile, WritesIntoTheInstallDirectoryReplacingTheWholeFile) {
  TempDir dir;
  ASSERT_TRUE(korvex::testing::WriteWholeFile(dir.Join("config.json"), "a much longer old content"));
  ASSERT_TRUE(WriteInstallFile(dir.path(), "config.json", "new").has_value());
  EXPECT_EQ(korvex::testing::ReadWholeFile(dir.Join("config.json")), "new");

  const auto missing = WriteInstallFile(dir.path(), "no-such-dir/config.json", "x");
  ASSERT_FALSE(missing.has_value());
  // Windows says ERROR_PATH_NOT_FOUND; POSIX has one number for both.
  EXPECT_TRUE(missing.error().Is(kErrorPathNotFound) || missing.error().Is(kErrorFileNotFound))
      << missing.error().message();
}

}  // namespace
}  // namespace korvex::install
