#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "updater/pass_lock.h"

namespace korvex::updater {
namespace {

using korvex::testing::TempDir;
using korvex::testing::WaitFor;

bool Held(const std::string& dir) {
  auto lock = PassLock::TryAcquire(dir);
  return lock && !lock->has_value();
}

// A lock file held by another process makes the pass wait; the system
// drops it with that process, so a killed holder never blocks. The file is
// its owner's alone.
TEST(PassLockPosix, AnotherProcessHoldingTheLockFileMakesThePassWait) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "korvex-service-updater.lock"});
  {
    auto own = PassLock::TryAcquire(dir.path());
    ASSERT_TRUE(own && own->has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  Command holder(CommandSetup{.program = "/usr/bin/flock", .args = {"-x", path, "sleep", "60"}});
  ASSERT_TRUE(holder.Start());
  EXPECT_TRUE(WaitFor([&] { return Held(dir.path()); }));
  ASSERT_TRUE(holder.Kill());
  (void)holder.Wait();
  EXPECT_TRUE(WaitFor([&] { return !Held(dir.path()); }));
}

}  // namespace
}  // namespace korvex::updater
