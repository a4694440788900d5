/*
 * Drives the service control code against a fake agent executable in a temporary directory. The
 * fake is steered through named states and journals the calls it receives, which lets a test wait
 * until a command is really running before it stops it.
 */
#include "cmd/updater/ko-service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/updater/updater.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using korvex::testing::FakeAgent;
using korvex::testing::TempDir;

// Each test gets its own directory, fake agent and service object, with the service pointed at the
// fake.
class KorvexServiceControl : public ::testing::Test {
 protected:
  KorvexServiceControl() : agent_(dir_.path(), "ko-service.exe") {
    service_.Dir = dir_.path();
    service_.ExecPath = agent_.path();
  }

  // Waits until the agent has journaled the call (a bounded wait).
  bool AgentReceived(const std::string& call) {
    // The steady clock keeps the 30-second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : agent_.Journal()) {
        if (line == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The order of declaration matters: agent_ is built from dir_.path(), so dir_ must come first,
  // and it is also destroyed last.
  TempDir dir_;
  FakeAgent agent_;
  KorvexService service_;
};

TEST_F(KorvexServiceControl, OutcomeOfTheAgentsCommand) {
  EXPECT_TRUE(service_.controlKorvexService("install").has_value());
  EXPECT_EQ(agent_.State("installed"), "1");

  agent_.SetState("fail", "start");
  agent_.SetState("exit_code", "3");
  const auto failed = service_.controlKorvexService("start");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("status 3"), std::string::npos) << failed.error().message();

  // With no file at this path the process cannot start, and the system's error code must survive
  // the wrapping.
  service_.ExecPath = dir_.Join("missing.exe");
  const auto missing = service_.controlKorvexService("stop");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrorFileNotFound)) << missing.error().message();
}

TEST_F(KorvexServiceControl, StopKillsTheCommandInFlightAndTheStepSeesAFailure) {
  agent_.SetState("installed", "1");
  // The hanging command keeps controlKorvexService inside Wait, so only a kill can bring it back.
  agent_.SetState("hang", "start");
  Status result;
  std::thread update_task([&] { result = service_.controlKorvexService("start"); });
  ASSERT_TRUE(AgentReceived("-service start"));

  // Not interactive, because Stop would otherwise end the test process itself.
  Updater updater(dir_.path(), dir_.Join("updater.exe"), /*interactive=*/false);
  // The fixture owns service_, so the shared pointer gets a deleter that does nothing. Start is
  // not called, hence the object is stored by hand.
  updater.KorvexService.store(std::shared_ptr<KorvexService>(&service_, [](KorvexService*) {}));
  EXPECT_TRUE(updater.Stop().has_value());
  // The join must precede the check, since the other thread writes result.
  update_task.join();
  EXPECT_FALSE(result.has_value());
  // The finished command stays the last one; killing it again is harmless.
  service_.killLastCommand();
}

TEST(UpdaterStop, BeforeAnyAgentCommandKillsNothing) {
  TempDir dir;
  Updater updater(dir.path(), dir.Join("updater.exe"), /*interactive=*/false);
  EXPECT_TRUE(updater.Stop().has_value());  // no KorvexService yet
  updater.KorvexService.store(std::make_shared<KorvexService>());
  EXPECT_TRUE(updater.Stop().has_value());  // no command yet
}

}  // namespace
}  // namespace korvex::updater
