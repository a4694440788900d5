/*
 * Tests the version probe against a fake agent in a temporary directory, with the log captured. A
 * table covers cleaned output and a failing run; two more tests cover a missing binary and one
 * that hangs. They check the log as well as the returned text, because an empty result alone does
 * not tell the cases apart.
 */
#include "agent/version_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_agent.h"
#include "support/log_sink.h"
#include "support/temp_dir.h"

namespace korvex::agent {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::LogSink;
using korvex::testing::TempDir;

TEST(InstalledVersionProbe, OutputCleanedOrEmptyWithTheReason) {
  const struct {
    const char* what;
    const char* version;  // what the agent prints before its line feed
    const char* fail;     // commands that fail after printing
    const char* want;
    bool logged;
  } kCases[] = {
      {"version and line feed", "1.2.3", "", "1.2.3", false},
      {"CR LF line end", "1.2.3\r", "", "1.2.3", false},
      {"carriage return inside kept", "1.2\r.3", "", "1.2\r.3", false},
      {"blanks and tabs inside removed", "ver 1.2.3\t", "", "ver1.2.3", false},
      {"prints nothing", "", "", "", false},
      {"prints but fails", "1.2.3", "version", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeAgent agent(dir.path(), "ko-service.exe");
    agent.SetState("version", c.version);
    // This names the command that is to fail, not a version; the empty string lets the run
    // succeed.
    agent.SetState("fail", c.fail);
    LogSink log;
    EXPECT_EQ(ProbeInstalledVersion(agent.path()), c.want);
    const auto lines = log.Lines();
    EXPECT_EQ(!lines.empty(), c.logged);
    if (c.logged) EXPECT_TRUE(lines[0].starts_with("ERRO error getting version from korvex service: ")) << lines[0];
  }
}

// The directory exists but holds no binary, so the probe returns after its stat, before it builds
// a command.
TEST(InstalledVersionProbe, NoBinaryIsEmptyWithoutAMessage) {
  TempDir dir;
  LogSink log;
  EXPECT_EQ(ProbeInstalledVersion(dir.Join("ko-service.exe")), "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(InstalledVersionProbe, AProbeThatNeverEndsIsCutOff) {
  TempDir dir;
  FakeAgent agent(dir.path(), "ko-service.exe");
  agent.SetState("hang", "version");
  LogSink log;
  EXPECT_EQ(ProbeInstalledVersion(agent.path(), 300ms), "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The limit of 300ms appears in seconds in the message, as 0.3s.
  EXPECT_NE(lines[0].find("did not end within 0.3s and was killed"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace korvex::agent
