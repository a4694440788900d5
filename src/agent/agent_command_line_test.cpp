#include "agent/agent_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/file_io.h"
#include "base/utf8_path.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvex::agent {
namespace {

using korvex::testing::FakeAgent;
using korvex::testing::TempDir;

class AgentControl : public ::testing::Test {
 protected:
  AgentControl() : agent_(dir_.path(), "ko-service.exe") {}

  // Waits until the agent has journaled the call (a bounded wait).
  bool AgentReceived(const std::string& call) {
    return korvex::testing::WaitFor([&] { return std::ranges::count(agent_.Journal(), call) > 0; },
                                    std::chrono::seconds(30));
  }

  static AgentRelease ReleaseIn(const std::string& dir, const std::string& filename) {
    auto release = AgentRelease::InPlace({.filename = filename}, dir);
    EXPECT_TRUE(release.has_value());
    return std::move(*release);
  }

  TempDir dir_;
  FakeAgent agent_;
  std::stop_source stop_;  // the pass's
  const AgentRelease release_ = ReleaseIn(dir_.path(), "ko-service.exe");
  AgentCommandLine service_{release_, stop_.get_token()};
};

TEST_F(AgentControl, OutcomeOfTheAgentsCommand) {
  EXPECT_TRUE(service_.Control("install").has_value());
  EXPECT_EQ(agent_.State("installed"), "1");

  agent_.SetState("fail", "start");
  agent_.SetState("exit_code", "3");
  const auto failed = service_.Control("start");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("status 3"), std::string::npos) << failed.error().message();

  const AgentRelease missing_release = ReleaseIn(dir_.path(), "missing.exe");
  AgentCommandLine missing_binary(missing_release);
  const auto missing = missing_binary.Control("stop");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrorFileNotFound)) << missing.error().message();
}

TEST_F(AgentControl, AStopKillsTheCommandInFlightAndRefusesEveryLaterOne) {
  agent_.SetState("installed", "1");
  agent_.SetState("hang", "start");
  Status result;
  std::thread update_task([&] { result = service_.Control("start"); });
  ASSERT_TRUE(AgentReceived("-service start"));

  stop_.request_stop();  // what UpdatePass::End asks, from another thread
  update_task.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "korvex service command \"-service start\" was stopped and killed");
  EXPECT_TRUE(result.error().IsCancelled());
  // No agent command starts once stopping, the queries neither: it would
  // outlive the process.
  agent_.ClearJournal();
  const auto refused = service_.Control("stop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "korvex service command \"-service stop\" not run: the updater is stopping");
  EXPECT_TRUE(refused.error().IsCancelled());
  const auto status = service_.IsRunning();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().IsCancelled()) << status.error().message();
  const auto version = service_.InstalledVersion();
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(version.error().IsCancelled()) << version.error().message();
  EXPECT_TRUE(agent_.Journal().empty());
}

// A query in flight is killed by the stop too, not waited for to its limit.
TEST_F(AgentControl, AStopKillsAQueryInFlight) {
  agent_.SetState("hang", "status");
  Result<bool> running = false;
  std::thread update_task([&] { running = service_.IsRunning(); });
  ASSERT_TRUE(AgentReceived("-status"));

  stop_.request_stop();
  update_task.join();
  ASSERT_FALSE(running.has_value());
  EXPECT_TRUE(running.error().IsCancelled()) << running.error().message();
  EXPECT_TRUE(running.error().message().starts_with("error reading korvex-service status: ")) << running.error().message();
}

TEST_F(AgentControl, AHangingCommandIsKilledAtItsLimit) {
  agent_.SetState("installed", "1");
  agent_.SetState("hang", "start");
  service_.set_control_limit(std::chrono::milliseconds(300));
  const auto hung = service_.Control("start");
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "korvex service command \"-service start\" did not end within 0.3s and was killed");
  // Windows refuses to delete the file of a running program.
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(agent_.path()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(AgentControl, IsRunningOnlyForAOneAlone) {
  const struct {
    const char* output;
    const char* fail;
    bool running;
  } kCases[] = {
      {"1\r\r\n", "", true},  {"1\r0\n", "", false},
      {"1\n", "", true},   {" 1 \t\n", "", true}, {"1\r\n", "", true}, {"0\n", "", false},
      {"2\n", "", false}, {"11\n", "", false},    {"", "", false},      {"1\n", "status", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.output)) + " fail=" + c.fail);
    agent_.SetState("status_output", c.output);
    agent_.SetState("fail", c.fail);
    const auto running = service_.IsRunning();
    if (std::string_view(c.fail) == "status") {
      ASSERT_FALSE(running.has_value());
      EXPECT_TRUE(running.error().message().starts_with("error reading korvex-service status: "))
          << running.error().message();
    } else {
      ASSERT_TRUE(running.has_value()) << running.error().message();
      EXPECT_EQ(*running, c.running);
    }
  }
}

TEST(AgentStop, AStopBeforeAnyCommandRefusesTheFirst) {
  std::stop_source stop;
  stop.request_stop();
  TempDir dir;
  auto release = AgentRelease::InPlace({.filename = "ko-service.exe"}, dir.path());
  ASSERT_TRUE(release.has_value());
  AgentCommandLine agent(*release, stop.get_token());
  const auto refused = agent.Start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().IsCancelled()) << refused.error().message();
  EXPECT_TRUE(agent.stop_token().stop_requested());
}

}  // namespace
}  // namespace korvex::agent
