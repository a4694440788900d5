#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd_posix.h"
#include "base/file_io.h"
#include "install/install_dir.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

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

// A rename never waits for a reader: a binary held open passes. Only a path
// that cannot be looked at fails, and not as a wait.
TEST(CheckReplaceablePosix, AHeldFilePassesAPathThatCannotBeLookedAtFails) {
  korvex::testing::TempDir dir;
  const std::string binary = dir.Join("ko-service");
  ASSERT_TRUE(korvex::testing::WriteWholeFile(binary, "agent"));
  UniqueFd held(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  EXPECT_TRUE(CheckReplaceable(binary));

  const Status too_long = CheckReplaceable(dir.Join(std::string(300, 'x')));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("cannot tell whether"), std::string::npos) << too_long.error().message();
  EXPECT_FALSE(too_long.error().IsIn(ErrorCategory::kTransient));
}

// What the updater writes is its own: copies and staged writes 0600, the
// agent's binary 0700 once runnable, whatever the umask lets through.
TEST(InstallFilesPosix, TheUpdatersFilesAreReadByItsUserAlone) {
  korvex::testing::TempDir dir;
  const mode_t umask_before = ::umask(0);
  ASSERT_TRUE(WriteInstallFile(dir.path(), "config.json", "{}"));
  ASSERT_TRUE(CopyIntoInstallDir(dir.path(), dir.Join("config.json"), "config.json.bak"));
  ASSERT_TRUE(WriteInstallFile(dir.path(), "ko-service", "agent"));
  ASSERT_TRUE(MakeExecutable(dir.Join("ko-service")));
  ::umask(umask_before);
  const struct {
    const char* name;
    mode_t mode;
  } cases[] = {{"config.json", 0600}, {"config.json.bak", 0600}, {"ko-service", 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat info {};
    ASSERT_EQ(::stat(dir.Join(c.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

}  // namespace
}  // namespace korvex::install
