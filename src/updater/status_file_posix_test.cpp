// Fleet tools read the status file under any account: it is readable by
// all, whatever the process's umask makes of new files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "updater/status_file.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

TEST(StatusFilePosix, BothWritersLeaveTheFileReadableByAll) {
  korvex::testing::TempDir dir;
  const std::string path = dir.Join(kStatusFileName);
  struct stat info {};
  ASSERT_TRUE(WritePassStatus(dir.path(), "1.13.1", PassResult{}));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_TRUE(WriteNextPass(dir.path(), "1.13.1", std::chrono::system_clock::now()));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace korvex::updater
