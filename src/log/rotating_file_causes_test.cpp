// A failed write says its step and keeps the file layer's error under it,
// so that its number and category reach whoever decides on them.
#include <gtest/gtest.h>

#include "log/rotating_file.h"
#include "support/temp_dir.h"

namespace korvex::log {
namespace {

TEST(RotatingFileCauses, AFailedStepWrapsTheFileLayersError) {
  testing::TempDir temp;
  const std::string blocker = temp.Join("not-a-directory");
  ASSERT_TRUE(testing::WriteWholeFile(blocker, "x"));
  RotatingFileWriter writer(RotatingFileOptions{.filename = blocker + "/logs/log.txt", .max_size = 1000});
  const Status written = writer.Write("entry\n");
  ASSERT_FALSE(written);
  const Error* cause = written.error().inner();
  ASSERT_NE(cause, nullptr) << written.error().message();
  EXPECT_EQ(written.error().message(), "can't make directories for new logfile: " + cause->message());
}

}  // namespace
}  // namespace korvex::log
