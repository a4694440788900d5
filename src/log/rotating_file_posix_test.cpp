#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvex::log
