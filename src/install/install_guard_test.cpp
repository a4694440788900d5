#include "install/install_guard.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "support/open_access.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::OpenToEveryone;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

// The directories the updater makes are guarded, and so is what it writes
// in them; a directory or a program that everyone may write is refused,
// naming the path and the account.
TEST(InstallGuard, OnlyThePlacesNoUserCanWriteAreGuarded) {
  TempDir temp;
  const std::string dir = temp.Join("Korvex");
  const std::string program = JoinPath({dir, "ko-service.exe"});
  EXPECT_TRUE(CheckGuarded(dir, program)) << "a missing directory is made guarded";
  ASSERT_TRUE(MakeDirectories(dir));
  EXPECT_TRUE(CheckGuarded(dir, program)) << "a missing program";
  ASSERT_TRUE(WriteWholeFile(program, "MZ"));
  auto guarded = CheckGuarded(dir, program);
  EXPECT_TRUE(guarded) << guarded.error().message();

  ASSERT_TRUE(OpenToEveryone(program));
  auto program_open = CheckGuarded(dir, program);
  ASSERT_FALSE(program_open);
  EXPECT_EQ(AsciiLower(program_open.error().message()), AsciiLower(program + " can be written by everyone"));

  ASSERT_TRUE(OpenToEveryone(dir));
  auto dir_open = CheckWritableOnlyBySystem(dir);
  ASSERT_FALSE(dir_open);
  EXPECT_EQ(AsciiLower(dir_open.error().message()), AsciiLower(dir + " can be written by everyone"));
}

}  // namespace
}  // namespace korvex::install
