#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/path.h"
#include "log/rotating_file.h"
#include "support/temp_dir.h"

namespace korvex::log {
namespace {

// Reading the process's own memory file fails at offset 0, after the target
// has been created: the partial target must go.
TEST(GzipFilePosixTest, ReadFailureRemovesPartialTarget) {
  testing::TempDir temp;
  const std::string target = temp.Join("broken.txt.gz");
  const Status done = GzipFile("/proc/self/mem", target);
  ASSERT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "a partial file was left behind";
}

// The log and its compressed copies are the updater's user's alone,
// whatever the umask lets through.
TEST(RotatingFilePosixTest, TheLogAndItsCopiesAreReadByItsUserAlone) {
  testing::TempDir temp;
  const mode_t umask_before = ::umask(0);
  {
    RotatingFileWriter writer(RotatingFileOptions{.filename = temp.Join("log.txt"), .max_size = 10});
    ASSERT_TRUE(writer.Write("1234567890"));
    ASSERT_TRUE(writer.Write("rotated"));
    writer.WaitForTidy();
  }
  ::umask(umask_before);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    SCOPED_TRACE(entry.path().string());
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ++files;
  }
  EXPECT_EQ(files, 2) << "log.txt and one compressed copy";
}

}  // namespace
}  // namespace korvex::log
