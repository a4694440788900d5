#include <windows.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/file_access_windows.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using testing::OthersAllowed;
using testing::TempDir;

// A private file becomes one every account may read and none but the
// system's accounts change; the lock file stays the system's alone.
TEST(FileIoWindows, EveryAccountMayReadWhatItIsLetReadAndNoOtherFile) {
  TempDir dir;
  const std::string readable = dir.Join("status.json");
  const std::string lock = dir.Join("held.lock");
  for (const auto& [path, mode] : {std::pair{readable, File::Mode::kCreate}, std::pair{lock, File::Mode::kLock}}) {
    auto file = File::Open(path, mode);
    ASSERT_TRUE(file) << file.error().message();
  }
  ASSERT_TRUE(LetEveryAccountRead(readable));

  constexpr ACCESS_MASK kChanges =
      FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
  Result<std::vector<testing::AllowedAccess>> others = OthersAllowed(readable);
  ASSERT_TRUE(others) << others.error().message();
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ(others->front().sid, "S-1-1-0") << "Everyone";
  EXPECT_EQ(others->front().mask & FILE_READ_DATA, FILE_READ_DATA);
  EXPECT_EQ(others->front().mask & kChanges, 0u);

  Result<std::vector<testing::AllowedAccess>> locked = OthersAllowed(lock);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(locked->empty()) << locked->front().sid;
}

TEST(FileIoWindows, AFileThatIsNotThereCannotBeLetRead) {
  TempDir dir;
  const std::string path = dir.Join("missing.json");
  Status readable = LetEveryAccountRead(path);
  ASSERT_FALSE(readable);
  EXPECT_TRUE(readable.error().message().starts_with("cannot let every account read " + path + ": "))
      << readable.error().message();
  EXPECT_TRUE(IsMissingFile(readable.error())) << readable.error().message();
}

}  // namespace
}  // namespace korvex
