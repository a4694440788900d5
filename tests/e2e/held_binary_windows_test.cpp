// A process that holds the agent's binary open without delete sharing (any
// account that may read it could) cannot make an update stop the agent and
// then fail to replace it: the pass finds the binary held before the old
// agent's stop, waits for its next try, and the agent is never touched.
// Once the file is let go, the update goes through.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

TEST(HeldAgentBinary, TheUpdateWaitsAndTheAgentIsNeverStopped) {
  const ScopedEnv no_proxy(ScopedEnv::NoProxy());
  RegistrySandbox registry;
  TempDir install;
  HttpTestServer backend;
  ASSERT_TRUE(registry.SeedInstallPath(install.path()));
  ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"(","health_check_seconds":0})"));
  FakeAgent agent(install.path(), "ko-service.exe");
  const std::string old_binary = InstallRecordedAgent(agent, "1.0.0");
  const std::string served = OfferAgent(backend, "2.0.0");
  const auto log = [&] { return LogFileMessages(install.path()); };
  const auto logged = [&](const std::string& start) {
    return std::ranges::any_of(log(), [&](const std::string& m) { return m.find(start) != std::string::npos; });
  };

  TempDir scratch;
  const std::string ready = scratch.Join("ready");
  Command holder(CommandSetup{.program = BinaryPath("file_holder"), .args = {agent.path(), "r", ready}});
  ASSERT_TRUE(holder.Start());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(PathFromUtf8(ready)); }));
  {
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET)});
    ASSERT_TRUE(updater.Start());
    const bool waited = WaitFor([&] { return logged("is open in another process without delete sharing"); });
    (void)updater.Kill();
    (void)updater.Wait();
    ASSERT_TRUE(waited) << ::testing::PrintToString(log());
  }
  const auto journal = agent.Journal();
  EXPECT_TRUE(std::ranges::none_of(journal, [](const std::string& call) { return call.starts_with("-service"); }))
      << ::testing::PrintToString(journal);
  EXPECT_EQ(ReadWholeFile(agent.path()), old_binary);
  EXPECT_EQ(agent.State("running"), "1");
  const std::string entry = "ERRO " + agent.path() +
                            " is open in another process without delete sharing; the update waits for the next try: ";
  EXPECT_TRUE(std::ranges::any_of(log(), [&](const std::string& m) { return m.starts_with(entry); }))
      << ::testing::PrintToString(log());

  (void)holder.Kill();
  (void)holder.Wait();
  Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET)});
  ASSERT_TRUE(updater.Start());
  const bool updated = WaitFor([&] { return logged("successfully updated korvex-service to version 2.0.0"); });
  (void)updater.Kill();
  (void)updater.Wait();
  EXPECT_TRUE(updated) << ::testing::PrintToString(log());
  EXPECT_EQ(ReadWholeFile(agent.path()), served);
}

}  // namespace
}  // namespace korvex::testing
