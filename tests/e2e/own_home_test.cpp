// The updater refuses to become a LocalSystem service where a user could
// change it: the real executable, copied into a directory that anyone may
// write or under a parent that anyone may, refuses "-service install" with
// the path and the account on standard error and touches nothing there.
// (Under Wine "anyone may write" is the host directory's mode 0777, which
// Wine shows as Everyone's full control.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "base/self.h"
#include "base/strings.h"
#include "support/links.h"
#include "support/open_access.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"

namespace korvex::testing {
namespace {

TEST(OwnHome, ServiceInstallIsRefusedWhereAnyoneMayWrite) {
  struct Case {
    const char* what;
    bool open_parent;  // else the install directory itself
  } cases[] = {{"the install directory", false}, {"its parent", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistrySandbox registry;
    TempDir root;
    const std::string parent = root.Join("open");
    const std::string dir = JoinPath({parent, "Korvex"});
    ASSERT_TRUE(MakeDirectories(dir));
    const std::string exe = JoinPath({dir, "korvex-service-updater" + std::string(ExecutableSuffix())});
    ASSERT_TRUE(CopyUpdaterTo(exe));
    ASSERT_TRUE(WriteWholeFile(JoinPath({dir, "korvex-service-updater.json"}), R"({"api_url":"http://127.0.0.1:9/"})"));
    ASSERT_TRUE(registry.SeedInstallPath(dir));
    const std::string open = c.open_parent ? parent : dir;
    ASSERT_TRUE(OpenToEveryone(open));

    const UpdaterRun run = RunUpdaterFrom(exe, {"-service", "install"});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(AsciiLower(run.err), AsciiLower("the service is not installed: " + open + " can be written by everyone\n"));
    // Not even the logs folder: nothing is written where a user could
    // have placed a link for LocalSystem to follow.
    EXPECT_FALSE(StatPath(JoinPath({dir, "logs"})).value_or(FileStat{}).exists);

    // Beside -status or -apiURL, which come first, "-service install" is not
    // acted on: -status prints, and -apiURL meets the guard of its own.
    const UpdaterRun status = RunUpdaterFrom(exe, {"-status", "-service", "install"});
    ASSERT_EQ(status.failure, "");
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.err, "");
    const UpdaterRun api_url = RunUpdaterFrom(exe, {"-service", "install", "-apiURL=http://127.0.0.1:9/"});
    ASSERT_EQ(api_url.failure, "");
    EXPECT_EQ(api_url.status, 1) << api_url.out;
    EXPECT_EQ(AsciiLower(api_url.err),
              AsciiLower("the backend's address is not stored: " + open + " can be written by everyone\n"));
  }
}

// A link another user owns at or above the install directory could lead the
// service elsewhere later: "-service install" of the real executable,
// started through it, refuses and names the link (under Wine every link in
// its drive C:, whose owner it cannot show).
TEST(OwnHome, ServiceInstallIsRefusedThroughALinkAnotherUserOwns) {
  if (auto why = WhyNoLinks(LinkOwner::kOtherUser); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    bool link_is_dir;  // else the install directory's parent
  } cases[] = {{"the install directory", true}, {"its parent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistrySandbox registry;
    TempDir root;
    const std::string real = JoinPath({root.Join("real"), "Korvex"});
    ASSERT_TRUE(MakeDirectories(real));
    ASSERT_TRUE(CopyUpdaterTo(JoinPath({real, "korvex-service-updater" + std::string(ExecutableSuffix())})));
    ASSERT_TRUE(WriteWholeFile(JoinPath({real, "korvex-service-updater.json"}), R"({"api_url":"http://127.0.0.1:9/"})"));
    const std::string link = root.Join(c.link_is_dir ? "Korvex" : "parent");
    const ScopedLink made(c.link_is_dir ? real : root.Join("real"), link, LinkOwner::kOtherUser);
    ASSERT_TRUE(made.Made());
    const std::string dir = c.link_is_dir ? link : JoinPath({link, "Korvex"});
    ASSERT_TRUE(registry.SeedInstallPath(dir));

    const UpdaterRun run =
        RunUpdaterFrom(JoinPath({dir, "korvex-service-updater" + std::string(ExecutableSuffix())}), {"-service", "install"});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "the service is not installed: " + RefusalOfOthersLink(link) + "\n");
    EXPECT_FALSE(StatPath(JoinPath({real, "logs"})).value_or(FileStat{}).exists);
  }
}

}  // namespace
}  // namespace korvex::testing
