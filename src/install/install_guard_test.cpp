#include "install/install_guard.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "support/links.h"
#include "support/open_access.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::OpenToEveryone;
using korvex::testing::ScopedLink;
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

// A link another user owns, made at or above the install directory, could
// lead the service elsewhere once checked: refused wherever it is, naming
// the link, whatever it leads to.
TEST(InstallGuard, ALinkAnotherUserOwnsIsRefusedAtOrAboveTheInstallDirectory) {
  using korvex::testing::LinkOwner;
  if (auto why = korvex::testing::WhyNoLinks(LinkOwner::kOtherUser); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* where;
    const char* link;  // under the test's directory, leading to "real" or "real/Korvex"
    const char* dir;
  } cases[] = {
      {"above the install directory", "link", "link/Korvex"},
      {"the install directory itself", "Korvex", "Korvex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir temp;
    ASSERT_TRUE(MakeDirectories(temp.Join("real")));
    ASSERT_TRUE(MakeDirectories(JoinPath({temp.Join("real"), "Korvex"})));
    ASSERT_TRUE(WriteWholeFile(JoinPath({temp.Join("real"), "Korvex", "ko-service.exe"}), "MZ"));
    const std::string link = temp.Join(c.link);
    const std::string target = std::string(c.link) == "link" ? temp.Join("real") : JoinPath({temp.Join("real"), "Korvex"});
    const ScopedLink made(target, link, LinkOwner::kOtherUser);
    ASSERT_TRUE(made.Made());
    const std::string dir = temp.Join(c.dir);
    const std::string program = JoinPath({dir, "ko-service.exe"});
    const std::string want = korvex::testing::RefusalOfOthersLink(link);
    auto checked = CheckGuarded(dir, program);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), want);
    auto held = GuardedProgram::Hold(dir, program);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), want);
    auto home = CheckGuardedDirectory(dir);
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), want);
    // The place it leads to is guarded in its own right.
    EXPECT_TRUE(CheckGuarded(target, JoinPath({target, std::string(c.link) == "link" ? "Korvex" : "ko-service.exe"})));
  }
}

}  // namespace
}  // namespace korvex::install
