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
  EXPECT_TRUE(GuardedProgram::Hold(dir, program));

  ASSERT_TRUE(OpenToEveryone(program));
  auto program_open = CheckGuarded(dir, program);
  ASSERT_FALSE(program_open);
  EXPECT_EQ(AsciiLower(program_open.error().message()), AsciiLower(program + " can be written by everyone"));
  EXPECT_FALSE(GuardedProgram::Hold(dir, program));

  ASSERT_TRUE(OpenToEveryone(dir));
  auto dir_open = CheckWritableOnlyBySystem(dir);
  ASSERT_FALSE(dir_open);
  EXPECT_EQ(AsciiLower(dir_open.error().message()), AsciiLower(dir + " can be written by everyone"));
}

// A parent anyone may delete in lets them move the install directory away
// and put their own in its place: refused at every depth, also while the
// directory itself, or the program, does not exist yet, and whatever the
// directory's own access list says.
TEST(InstallGuard, AnAncestorAnyoneMayChangeIsRefused) {
  TempDir temp;
  const std::string open = temp.Join("open");
  const std::string dir = JoinPath({open, "middle", "Korvex"});
  const std::string program = JoinPath({dir, "ko-service.exe"});
  ASSERT_TRUE(MakeDirectories(dir));
  ASSERT_TRUE(WriteWholeFile(program, "MZ"));
  ASSERT_TRUE(CheckGuarded(dir, program));
  ASSERT_TRUE(OpenToEveryone(open));

  const std::string want = AsciiLower(open + " can be written by everyone");
  struct Case {
    const char* what;
    std::string dir, program;
  } cases[] = {
      {"the program's directory two levels down", dir, program},
      {"a missing program", dir, JoinPath({dir, "missing.exe"})},
      {"a missing directory", JoinPath({dir, "missing"}), JoinPath({dir, "missing", "ko-service.exe"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = CheckGuarded(c.dir, c.program);
    ASSERT_FALSE(checked);
    EXPECT_EQ(AsciiLower(checked.error().message()), want);
  }
  EXPECT_FALSE(GuardedProgram::Hold(dir, program));
  auto home = CheckGuardedDirectory(dir);
  ASSERT_FALSE(home);
  EXPECT_EQ(AsciiLower(home.error().message()), want);
}

// A directory the updater keeps its own files in is never taken on trust
// for not being there.
TEST(InstallGuard, AHomeDirectoryMustExist) {
  TempDir temp;
  auto missing = CheckGuardedDirectory(temp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), temp.Join("missing") + " does not exist");
  auto here = CheckGuardedDirectory(temp.path());
  EXPECT_TRUE(here) << here.error().message();
}

}  // namespace
}  // namespace korvex::install
