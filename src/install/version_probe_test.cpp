/*
 * Probes a fake agent in a temporary directory for its version, and writes files into an install
 * directory named by a sandboxed registry. The version comes back as a plain string, empty on
 * failure, so the tests read the captured log to learn why. The agent's state has to be set before
 * the probe runs it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "install/install_dir.h"
#include "support/fake_agent.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

namespace korvex::utils {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::LogSink;
using korvex::testing::ReadWholeFile;
using korvex::testing::RegistrySandbox;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

// An empty result has two causes here: an agent that printed nothing, which is not logged, and one
// that failed, whose printed 1.2.3 is dropped and the failure logged.
TEST(GetInstalledServiceVersion, OutputCleanedOrEmptyWithTheReason) {
  const struct {
    const char* what;
    const char* version;  // what the agent prints before its line feed
    const char* fail;     // commands that fail after printing
    const char* want;
    bool logged;
  } kCases[] = {
      {"version and line feed", "1.2.3", "", "1.2.3", false},
      {"carriage return kept", "1.2.3\r", "", "1.2.3\r", false},
      {"blanks and tabs inside removed", "ver 1.2.3\t", "", "ver1.2.3", false},
      {"prints nothing", "", "", "", false},
      {"prints but fails", "1.2.3", "version", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeAgent agent(dir.path(), "ko-service.exe");
    agent.SetState("version", c.version);
    agent.SetState("fail", c.fail);
    LogSink log;
    EXPECT_EQ(GetInstalledServiceVersion(agent.path()), c.want);
    const auto lines = log.Lines();
    EXPECT_EQ(!lines.empty(), c.logged);
    if (c.logged) EXPECT_TRUE(lines[0].starts_with("ERRO error getting version from korvex service: ")) << lines[0];
  }
}

// A service that is not installed is an ordinary state, so unlike a failed run it leaves no log
// line.
TEST(GetInstalledServiceVersion, NoBinaryIsEmptyWithoutAMessage) {
  TempDir dir;
  LogSink log;
  EXPECT_EQ(GetInstalledServiceVersion(dir.Join("ko-service.exe")), "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(GetInstalledServiceVersion, AProbeThatNeverEndsIsCutOff) {
  TempDir dir;
  FakeAgent agent(dir.path(), "ko-service.exe");
  agent.SetState("hang", "version");
  LogSink log;
  // The second argument is the time limit; 300ms appears in the message as 0.3s.
  EXPECT_EQ(GetInstalledServiceVersion(agent.path(), 300ms), "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("did not end within 0.3s and was killed"), std::string::npos) << lines[0];
}

TEST(CreateFile, WritesIntoTheInstallDirectoryReplacingTheWholeFile) {
  RegistrySandbox registry;
  TempDir dir;
  ASSERT_TRUE(registry.SeedInstallPath(dir.path()));
  // Longer than the new content on purpose: overwriting without truncating would leave "newuch
  // longer old content".
  ASSERT_TRUE(WriteWholeFile(dir.Join("config.json"), "a much longer old content"));
  ASSERT_TRUE(CreateFile("config.json", "new").has_value());
  EXPECT_EQ(ReadWholeFile(dir.Join("config.json")), "new");

  // The missing subdirectory is not created on the way; the write fails instead.
  const auto missing = CreateFile("no-such-dir/config.json", "x");
  ASSERT_FALSE(missing.has_value());
  // Windows says ERROR_PATH_NOT_FOUND; POSIX has one number for both.
  EXPECT_TRUE(missing.error().Is(kErrorPathNotFound) || missing.error().Is(kErrorFileNotFound))
      << missing.error().message();
}

}  // namespace
}  // namespace korvex::utils
