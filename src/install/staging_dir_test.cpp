// Each pass empties the staging folder of what an earlier pass left, all
// but the kept folder, whose release is judged again before it is used.
#include "install/staging_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file_io.h"
#include "support/agent_backend.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::Snapshot;
using korvex::testing::TempDir;
using korvex::testing::Tree;
using korvex::testing::WriteWholeFile;

TEST(StagingDir, ClearingKeepsTheKeptFolderAndRemovesEverythingElse) {
  TempDir dir;
  const std::string staging = StagingDirOf(dir.path());
  ASSERT_TRUE(MakeDirectories(staging + "/kept"));
  ASSERT_TRUE(MakeDirectories(staging + "/ko-service.exe.d"));
  ASSERT_TRUE(WriteWholeFile(staging + "/ko-service.exe.partial", "cut short"));
  ASSERT_TRUE(WriteWholeFile(staging + "/ko-service.exe.d/inner", "left"));
  ASSERT_TRUE(WriteWholeFile(staging + "/kept/ko-service.exe", "verified"));
  ASSERT_TRUE(WriteWholeFile(staging + "/kept/ko-service.exe.kept.json", "{}"));

  const auto cleared = ClearStagingDir(dir.path());
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, staging);
  EXPECT_EQ(Snapshot(staging), (Tree{{"kept", "<dir>"},
                                     {"kept/ko-service.exe", "verified"},
                                     {"kept/ko-service.exe.kept.json", "{}"}}));
}

// Only a real folder of that name is kept: a file in its place goes, and a
// link goes as itself, so that no keeping writes through it elsewhere; a
// link deeper in a leftover is not followed either.
TEST(StagingDir, ClearingRemovesAKeptThatIsNoFolder) {
  TempDir dir;
  const std::string staging = StagingDirOf(dir.path());
  ASSERT_TRUE(MakeDirectories(staging));
  ASSERT_TRUE(WriteWholeFile(staging + "/kept", "a file"));
  ASSERT_TRUE(ClearStagingDir(dir.path()));
  EXPECT_EQ(Snapshot(staging), Tree{});

  if (const std::string why = korvex::testing::WhyNoLinks(korvex::testing::LinkOwner::kSystem); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(MakeDirectories(dir.Join("elsewhere")));
  ASSERT_TRUE(WriteWholeFile(dir.Join("elsewhere") + "/ko-service.exe", "not the updater's"));
  const korvex::testing::ScopedLink link(dir.Join("elsewhere"), staging + "/kept",
                                         korvex::testing::LinkOwner::kSystem);
  ASSERT_TRUE(link.Made());
  ASSERT_TRUE(MakeDirectories(staging + "/leftover"));
  const korvex::testing::ScopedLink deeper(dir.Join("elsewhere"), staging + "/leftover/inner",
                                           korvex::testing::LinkOwner::kSystem);
  ASSERT_TRUE(deeper.Made());
  const auto cleared = ClearStagingDir(dir.path());
  EXPECT_EQ(Snapshot(dir.Join("elsewhere")), (Tree{{"ko-service.exe", "not the updater's"}}));
  // Wine takes a link in its drives for what it leads to, and cannot remove
  // one to a folder with files as itself: the clearing fails there, having
  // removed nothing through it.
  if (!korvex::testing::LinksShowTheirOwner()) {
    EXPECT_FALSE(cleared.has_value());
    return;
  }
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(Snapshot(staging), Tree{});
}

}  // namespace
}  // namespace korvex::install
