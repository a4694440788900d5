#include "updater/pass_lock.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using korvex::testing::TempDir;

// One holder at a time, whoever asks (each TryAcquire opens the lock anew,
// as another process would); the lock is free again once dropped, and lies
// in the install directory, where only the system's accounts can reach it.
TEST(PassLock, OneHolderAtATimeInTheInstallDirectory) {
  TempDir dir;
  auto first = PassLock::TryAcquire(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(StatPath(JoinPath({dir.path(), "korvex-service-updater.lock"})).value_or(FileStat{}).exists);

  auto second = PassLock::TryAcquire(dir.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->has_value()) << "a second holder";

  first->reset();
  auto third = PassLock::TryAcquire(dir.path());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(third->has_value()) << "released";

  // Another install directory is another lock.
  TempDir other;
  auto beside = PassLock::TryAcquire(other.path());
  ASSERT_TRUE(beside);
  EXPECT_TRUE(beside->has_value());

  // Nothing to work on yet: the pass goes ahead and makes nothing.
  auto missing = PassLock::TryAcquire(dir.Join("missing"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->has_value());
  EXPECT_FALSE(StatPath(dir.Join("missing")).value_or(FileStat{}).exists);
}

}  // namespace
}  // namespace korvex::updater
