#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "install/install_guard.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

// Modes and owners of the install directory's parent: others may add to a
// sticky one (as to /tmp) but not remove or rename what they do not own; a
// group or everyone that may write a plain one, or an owner who is neither
// root nor the updater's user, can swap the install directory.
TEST(InstallGuardPosix, TheParentsModeAndOwnerDecide) {
  struct Case {
    mode_t mode;
    uid_t owner;  // -1: the test's own user
    const char* refusal;  // nullptr: guarded
  } cases[] = {
      {0755, static_cast<uid_t>(-1), nullptr},
      {01777, static_cast<uid_t>(-1), nullptr},
      {01775, static_cast<uid_t>(-1), nullptr},
      {0777, static_cast<uid_t>(-1), " can be written by everyone"},
      {0757, static_cast<uid_t>(-1), " can be written by everyone"},
      {0775, static_cast<uid_t>(-1), " can be written by its group, group "},
      {0755, 65534, " can be written by its owner, user 65534"},
      {01755, 65534, " can be written by its owner, user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " owner " << static_cast<int>(c.owner));
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
    TempDir temp;
    const std::string parent = temp.Join("parent");
    const std::string dir = JoinPath({parent, "Korvex"});
    const std::string program = JoinPath({dir, "ko-service"});
    ASSERT_TRUE(MakeDirectories(dir));
    ASSERT_TRUE(WriteWholeFile(program, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) ASSERT_EQ(::chown(parent.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto checked = CheckGuarded(dir, program);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().message().starts_with(parent + c.refusal)) << checked.error().message();
    }
  }
}

// The directory itself and the program allow no group write either: unlike
// a parent, what they hold is what runs.
TEST(InstallGuardPosix, TheDirectoryItselfIsNeverLeftToItsGroup) {
  TempDir temp;
  const std::string dir = temp.Join("Korvex");
  const std::string program = JoinPath({dir, "ko-service"});
  ASSERT_TRUE(MakeDirectories(dir));
  ASSERT_TRUE(WriteWholeFile(program, "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(dir.c_str(), 01775), 0);
  auto checked = CheckGuarded(dir, program);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with(dir + " can be written by its group")) << checked.error().message();
}

// A link on the way leads the updater elsewhere: where it leads is walked
// too, and so is the way as written, where the link itself could be swapped.
TEST(InstallGuardPosix, LinksAreFollowedAndTheirOwnDirectoriesChecked) {
  TempDir temp;
  const std::string open = temp.Join("open");
  const std::string target = JoinPath({open, "real"});
  ASSERT_TRUE(MakeDirectories(JoinPath({target, "Korvex"})));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string guarded = temp.Join("guarded");
  ASSERT_TRUE(MakeDirectories(guarded));
  ASSERT_EQ(::symlink(target.c_str(), JoinPath({guarded, "link"}).c_str()), 0);
  const std::string dir = JoinPath({guarded, "link", "Korvex"});
  auto led = CheckGuarded(dir, JoinPath({dir, "ko-service"}));
  ASSERT_FALSE(led);
  EXPECT_EQ(led.error().message(), open + " can be written by everyone");

  // The link in an open directory, leading somewhere guarded.
  const std::string safe = temp.Join("safe");
  ASSERT_TRUE(MakeDirectories(JoinPath({safe, "Korvex"})));
  ASSERT_EQ(::symlink(safe.c_str(), JoinPath({open, "link"}).c_str()), 0);
  const std::string through = JoinPath({open, "link", "Korvex"});
  auto swappable = CheckGuarded(through, JoinPath({through, "ko-service"}));
  ASSERT_FALSE(swappable);
  EXPECT_EQ(swappable.error().message(), open + " can be written by everyone");
  EXPECT_TRUE(CheckGuarded(JoinPath({safe, "Korvex"}), JoinPath({safe, "Korvex", "ko-service"})));
}

}  // namespace
}  // namespace korvex::install
