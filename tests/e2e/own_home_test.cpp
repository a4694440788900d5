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

    // Only the install itself is refused: beside -status or -apiURL, which
    // come first, "-service install" is not acted on, and neither refused.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-status", "-service", "install"},
          std::vector<std::string>{"-service", "install", "-apiURL=http://127.0.0.1:9/"}}) {
      SCOPED_TRACE(args.front());
      const UpdaterRun first = RunUpdaterFrom(exe, args);
      ASSERT_EQ(first.failure, "");
      EXPECT_EQ(first.status, 0) << first.out;
      EXPECT_EQ(first.err, "");
    }
  }
}

}  // namespace
}  // namespace korvex::testing
