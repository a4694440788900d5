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
    bool failed;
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
    agent.SetState("fail", c.fail);
    LogSink log;
    const auto version = ProbeInstalledVersion(agent.path());
    EXPECT_EQ(version.value_or(""), c.want);
    EXPECT_EQ(!version.has_value(), c.failed);
    if (c.failed) {
      EXPECT_TRUE(version.error().message().starts_with("error getting version from korvex service: "))
          << version.error().message();
    }
    EXPECT_TRUE(log.Lines().empty());  // the caller logs
  }
}

TEST(InstalledVersionProbe, NoBinaryIsEmptyWithoutAMessage) {
  TempDir dir;
  LogSink log;
  const auto version = ProbeInstalledVersion(dir.Join("ko-service.exe"));
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(InstalledVersionProbe, AProbeThatNeverEndsIsCutOff) {
  TempDir dir;
  FakeAgent agent(dir.path(), "ko-service.exe");
  agent.SetState("hang", "version");
  const auto version = ProbeInstalledVersion(agent.path(), 300ms);
  ASSERT_FALSE(version.has_value());
  EXPECT_NE(version.error().message().find("did not end within 0.3s and was killed"), std::string::npos)
      << version.error().message();
}

}  // namespace
}  // namespace korvex::agent
