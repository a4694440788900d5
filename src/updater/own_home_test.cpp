#include "updater/own_home.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "support/open_access.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using korvex::testing::OpenToEveryone;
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

}  // namespace
}  // namespace korvex::updater
