// A staged file replaces its target only when committed; every other end
// leaves the old target as it was and no staging file.
#include "base/staged_file.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using testing::TempDir;
using testing::WriteWholeFile;

// Takes one target through both ends, dropped and then committed. The old content is longer than
// the new, so writing over it in place would leave a tail that the comparison shows.
TEST(StagedFile, ReplacesTheTargetOnlyWhenCommitted) {
  TempDir dir;
  const std::string target = dir.Join("agent.exe");
  ASSERT_TRUE(WriteWholeFile(target, "old agent, longer than the new one"));
  {
    auto staged = StagedFile::Create(target);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->Write("new"));
    ASSERT_TRUE(staged->Finish());
    EXPECT_EQ(testing::ReadWholeFile(staged->staging()), "new") << "readable under its staging name";
    // Finish alone must not touch the target.
    EXPECT_EQ(testing::ReadWholeFile(target), "old agent, longer than the new one");
  }  // dropped without a commit
  EXPECT_EQ(testing::ReadWholeFile(target), "old agent, longer than the new one");
  // The destructor removes the staging file even though Finish had already closed it.
  EXPECT_FALSE(testing::ReadWholeFile(target + ".partial").has_value());

  auto staged = StagedFile::Create(target);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(staged->Write("new"));
  // Called without Finish this time, so Commit has to sync and close the file itself.
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(testing::ReadWholeFile(target), "new");
  EXPECT_FALSE(testing::ReadWholeFile(target + ".partial").has_value());
}

TEST(StagedFile, ACommitOntoADirectoryFailsAndLeavesNothing) {
  TempDir dir;
  const std::string target = dir.Join("config.json");
  // A directory under the target's name lets the staging file be created and written, and makes
  // only the final rename fail.
  ASSERT_TRUE(MakeDirectory(target));
  {
    auto staged = StagedFile::Create(target);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->Write("{}"));
    EXPECT_FALSE(staged->Commit().has_value());
  }
  EXPECT_TRUE(StatPath(target)->directory);
  // The failed commit kept ownership, so the end of the scope removed the staging file.
  EXPECT_FALSE(testing::ReadWholeFile(target + ".partial").has_value());
}

TEST(StagedFile, StartsALeftOverStagingFileOver) {
  TempDir dir;
  const std::string target = dir.Join("agent.exe");
  // The leftover has 27 characters and the new content 5: if Create did not empty the file, the
  // target would end with 22 old characters after "whole".
  ASSERT_TRUE(WriteWholeFile(target + ".partial", "half of an earlier download"));
  auto staged = StagedFile::Create(target);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(staged->Write("whole"));
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(testing::ReadWholeFile(target), "whole");
}

}  // namespace
}  // namespace korvex
