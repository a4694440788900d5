#include "updater/own_home.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "support/links.h"
#include "support/open_access.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using korvex::testing::OpenToEveryone;
using korvex::testing::ScopedLink;
using korvex::testing::TempDir;

// The running executable (here the tests') lies in a guarded place; the
// install directory decides: it must exist, and neither it nor a parent may
// be open to everyone.
TEST(OwnHome, TheInstallDirectoryMustExistAndBeGuarded) {
  TempDir temp;
  const std::string dir = JoinPath({temp.path(), "open", "Korvex"});
  auto missing = CheckOwnHome(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), dir + " does not exist");

  ASSERT_TRUE(MakeDirectories(dir));
  auto guarded = CheckOwnHome(dir);
  EXPECT_TRUE(guarded) << guarded.error().message();

  ASSERT_TRUE(OpenToEveryone(temp.Join("open")));
  auto open = CheckOwnHome(dir);
  ASSERT_FALSE(open);
  EXPECT_EQ(AsciiLower(open.error().message()), AsciiLower(temp.Join("open") + " can be written by everyone"));
}

// The service checks its home before each pass: a link on the way to the
// install directory passes only when the system's accounts own it (and the
// guard can tell; Wine cannot), never when another user does.
TEST(OwnHome, ALinkOnTheWayToTheInstallDirectoryIsJudgedAsALink) {
  using korvex::testing::LinkOwner;
  for (const LinkOwner owner : {LinkOwner::kSystem, LinkOwner::kOtherUser}) {
    SCOPED_TRACE(owner == LinkOwner::kSystem ? "the system's" : "another user's");
    if (auto why = korvex::testing::WhyNoLinks(owner); !why.empty()) GTEST_SKIP() << why;
    TempDir temp;
    ASSERT_TRUE(MakeDirectories(JoinPath({temp.path(), "real", "Korvex"})));
    const std::string link = temp.Join("link");
    const ScopedLink made(temp.Join("real"), link, owner);
    ASSERT_TRUE(made.Made());
    auto home = CheckOwnHome(JoinPath({link, "Korvex"}));
    if (owner == LinkOwner::kSystem && korvex::testing::LinksShowTheirOwner()) {
      EXPECT_TRUE(home) << home.error().message();
    } else {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().message(), korvex::testing::RefusalOfOthersLink(link));
    }
  }
}

}  // namespace
}  // namespace korvex::updater
