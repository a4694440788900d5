#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The read bits are added, whatever the umask left; no other bit is taken
// or given.
TEST(LetEveryAccountReadPosix, AddsTheReadBitsAndNothingElse) {
  const struct {
    mode_t before;
    mode_t after;
  } cases[] = {
      {0600, 0644},
      {0700, 0744},
      {0200, 0644},
      {0644, 0644},
      {0000, 0444},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string path = dir.Join("status.json");
    ASSERT_TRUE(testing::WriteWholeFile(path, "{}"));
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_TRUE(LetEveryAccountRead(path));
    EXPECT_EQ(ModeOf(path), c.after);
  }
}

// The system's own words, and the number callers test for.
TEST(LetEveryAccountReadPosix, AMissingFileSaysSoInTheSystemsWords) {
  TempDir dir;
  const std::string path = dir.Join("missing.json");
  Status readable = LetEveryAccountRead(path);
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error().message(), "cannot let every account read " + path + ": No such file or directory");
  EXPECT_TRUE(IsMissingFile(readable.error()));
}

// The lock file is its owner's alone and is the file at its path, never
// where a link there leads.
TEST(FileTryLockPosix, TheLockFileIsPrivateAndNeverOpenedThroughALink) {
  TempDir dir;
  const std::string path = dir.Join("held.lock");
  {
    auto file = File::Open(path, File::Mode::kLock);
    ASSERT_TRUE(file) << file.error().message();
  }
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string link = dir.Join("link.lock");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto through = File::Open(link, File::Mode::kLock);
  EXPECT_FALSE(through) << "opened through a link";
}

}  // namespace
}  // namespace korvex
