#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "install/install_guard.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::LinkOwner;
using korvex::testing::ScopedLink;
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

// A link is judged as itself, whoever owns what it leads to: one another
// user owns could be pointed elsewhere once checked, wherever it is on the
// way, also in a sticky directory or through a relative text. One root owns
// in a directory only root may change passes, and the walk goes on where it
// leads (as with /var/run -> /run).
TEST(InstallGuardPosix, ALinkIsJudgedByItsOwnOwner) {
  struct Case {
    const char* where;
    const char* link;    // under the test's directory
    const char* target;  // the link's text; "@" stands for the test's directory
    const char* dir;     // the install directory, under the test's directory
    const char* program;  // its program, under the test's directory
  } cases[] = {
      {"above the install directory", "guarded/link", "@/real", "guarded/link/Korvex", "guarded/link/Korvex/ko"},
      {"the install directory itself", "guarded/Korvex", "@/real/Korvex", "guarded/Korvex", "guarded/Korvex/ko"},
      {"relative, up and down again", "guarded/Korvex", "../real/Korvex", "guarded/Korvex", "guarded/Korvex/ko"},
      {"the program", "real/Korvex/ko-link", "ko", "real/Korvex", "real/Korvex/ko-link"},
      {"in a sticky directory", "sticky/link", "@/real", "sticky/link/Korvex", "sticky/link/Korvex/ko"},
  };
  for (const LinkOwner owner : {LinkOwner::kSystem, LinkOwner::kOtherUser}) {
    if (auto why = korvex::testing::WhyNoLinks(owner); !why.empty()) GTEST_SKIP() << why;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.where << (owner == LinkOwner::kSystem ? ", root's" : ", another user's"));
      TempDir temp;
      ASSERT_TRUE(MakeDirectories(temp.Join("real/Korvex")));
      ASSERT_TRUE(WriteWholeFile(temp.Join("real/Korvex/ko"), "#!/bin/sh\n"));
      ASSERT_TRUE(MakeDirectories(temp.Join("guarded")));
      ASSERT_TRUE(MakeDirectories(temp.Join("sticky")));
      ASSERT_EQ(::chmod(temp.Join("sticky").c_str(), 01777), 0);
      std::string target = c.target;
      if (target.starts_with('@')) target = temp.path() + target.substr(1);
      const std::string link = temp.Join(c.link);
      const ScopedLink made(target, link, owner);
      ASSERT_TRUE(made.Made());
      const std::string dir = temp.Join(c.dir);
      const std::string program = temp.Join(c.program);
      auto checked = CheckGuarded(dir, program);
      auto home = CheckGuardedDirectory(dir);
      if (owner == LinkOwner::kSystem) {
        EXPECT_TRUE(checked) << checked.error().message();
        EXPECT_TRUE(home) << home.error().message();
        EXPECT_TRUE(GuardedProgram::Hold(dir, program));
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), korvex::testing::RefusalOfOthersLink(link));
        EXPECT_FALSE(GuardedProgram::Hold(dir, program));
        // The program's link lies below the directory.
        if (std::string(c.where) != "the program") {
          ASSERT_FALSE(home);
          EXPECT_EQ(home.error().message(), korvex::testing::RefusalOfOthersLink(link));
        }
      }
    }
  }
}

// Where a link's text leads is judged with the rule of the link's place:
// a link named as the install directory that leads to a directory open to
// its group, or up to a parent, is the install directory.
TEST(InstallGuardPosix, WhereALinkLeadsTakesItsRole) {
  TempDir temp;
  const std::string guarded = temp.Join("guarded");
  ASSERT_TRUE(MakeDirectories(JoinPath({guarded, "shared"})));
  ASSERT_EQ(::chmod(JoinPath({guarded, "shared"}).c_str(), 0775), 0);
  ASSERT_EQ(::symlink("shared", JoinPath({guarded, "Korvex"}).c_str()), 0);
  const std::string dir = JoinPath({guarded, "Korvex"});
  auto shared = CheckGuarded(dir, JoinPath({dir, "ko"}));
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().message().starts_with(JoinPath({guarded, "shared"}) + " can be written by its group"))
      << shared.error().message();

  // "." names the directory the link lies in, which was judged as a parent.
  ASSERT_EQ(::chmod(guarded.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(".", JoinPath({guarded, "here"}).c_str()), 0);
  const std::string here = JoinPath({guarded, "here"});
  auto up = CheckGuardedDirectory(here);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), guarded + " can be written by everyone");
}

// Links that lead round in a circle end the walk with a refusal.
TEST(InstallGuardPosix, ALoopOfLinksIsRefused) {
  TempDir temp;
  ASSERT_EQ(::symlink(temp.Join("b").c_str(), temp.Join("a").c_str()), 0);
  ASSERT_EQ(::symlink(temp.Join("a").c_str(), temp.Join("b").c_str()), 0);
  const std::string dir = JoinPath({temp.Join("a"), "Korvex"});
  auto checked = CheckGuarded(dir, JoinPath({dir, "ko"}));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().ends_with(" is reached through too many links")) << checked.error().message();
}

}  // namespace
}  // namespace korvex::install
