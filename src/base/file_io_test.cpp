#include "base/file_io.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvex {
namespace {

using testing::TempDir;

// Each handle is its own locker, as another process's would be: one holder
// at a time, whether it waited (Lock) or not (TryLock), and the lock is
// free once its holder unlocks or closes.
TEST(FileTryLock, OneHolderAtATimeWhicheverWayItWasTaken) {
  TempDir dir;
  const std::string path = dir.Join("held.lock");
  auto first = File::Open(path, File::Mode::kLock);
  ASSERT_TRUE(first) << first.error().message();
  auto second = File::Open(path, File::Mode::kLock);
  ASSERT_TRUE(second) << second.error().message();

  auto taken = first->TryLock();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
  auto refused = second->TryLock();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(*refused) << "a second holder";

  first->Unlock();
  auto after_unlock = second->TryLock();
  ASSERT_TRUE(after_unlock);
  EXPECT_TRUE(*after_unlock) << "released by Unlock";
  second->Close();

  // A waiting locker holds the same lock.
  auto appender = File::Open(path, File::Mode::kAppend);
  ASSERT_TRUE(appender) << appender.error().message();
  ASSERT_TRUE(appender->Lock());
  auto beside_lock = first->TryLock();
  ASSERT_TRUE(beside_lock);
  EXPECT_FALSE(*beside_lock) << "Lock and TryLock are one lock";
  appender->Close();
  auto after_close = first->TryLock();
  ASSERT_TRUE(after_close);
  EXPECT_TRUE(*after_close) << "released by Close";
}

// A lock file is made when missing and never emptied: what is in it stays.
TEST(FileTryLock, TheLockModeMakesTheFileAndKeepsWhatItHolds) {
  TempDir dir;
  const std::string made = dir.Join("made.lock");
  {
    auto file = File::Open(made, File::Mode::kLock);
    ASSERT_TRUE(file) << file.error().message();
  }
  EXPECT_TRUE(StatPath(made).value_or(FileStat{}).exists);

  const std::string kept = dir.Join("kept.lock");
  ASSERT_TRUE(testing::WriteWholeFile(kept, "written before"));
  {
    auto file = File::Open(kept, File::Mode::kLock);
    ASSERT_TRUE(file) << file.error().message();
    auto locked = file->TryLock();
    ASSERT_TRUE(locked && *locked);
  }
  EXPECT_EQ(testing::ReadWholeFile(kept).value_or(""), "written before");

  auto missing = File::Open(dir.Join("missing/x.lock"), File::Mode::kLock);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissingFile(missing.error())) << missing.error().message();
}

// Reads at an offset, out of order: each gives the bytes there, a read
// running over the end gives what is left, and one at or past the end 0.
TEST(FileReadAt, GivesTheBytesAtEachOffsetAndNothingPastTheEnd) {
  TempDir dir;
  const std::string path = dir.Join("data.bin");
  ASSERT_TRUE(testing::WriteWholeFile(path, "0123456789"));
  auto file = File::Open(path, File::Mode::kRead);
  ASSERT_TRUE(file) << file.error().message();
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
  };
  for (const Case& c : {Case{7, 3, "789"}, Case{0, 4, "0123"}, Case{8, 5, "89"}, Case{10, 4, ""},
                        Case{1ull << 40, 4, ""}, Case{3, 0, ""}}) {
    char buffer[8] = {};
    auto n = file->ReadAt(c.offset, buffer, c.size);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buffer, *n), c.expected) << "at " << c.offset;
  }
}

}  // namespace
}  // namespace korvex
