// A stop of the running updater while its pass waits for an agent command,
// with the real executable on both targets (natively its foreground run and
// SIGTERM; on Windows its service, stopped through the service manager):
// the worker is asked to end and ends its pass itself, right there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/path.h"
#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "support/agent_backend.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/updater_process.h"
#include "support/wait_for.h"
#include "updater/status_file.h"

namespace korvex::testing {
namespace {

// The agent's "-version" hangs, so the pass waits there; the stop then ends
// that command through the pass's own stop, and the worker logs it and
// writes the pass's record. A killed worker would do neither, and the
// service would say it killed it.
TEST(StopDuringAPass, TheWorkerEndsItsPassWhenAsked) {
  const ScopedEnv no_proxy(ScopedEnv::NoProxy());
  RegistrySandbox registry;
  TempDir install;
  HttpTestServer backend;
  ASSERT_TRUE(registry.SeedInstallPath(install.path()));
  ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"("})"));
  FakeAgent agent(install.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  agent.SetState("hang", "version");
  ASSERT_TRUE(RecordAsInstalled(install.path(), "ko-service.exe"));
  backend.Handle("GET", kMetadataPath,
                 HttpResponse::Json(R"({"Download_url_v2":")" + backend.url(kAgentRoute) +
                                    R"(","Filename":"ko-service.exe","Version":"2.0.0"})"));
  const std::string log_path = JoinPath({install.path(), "logs", "updater", "log.txt"});

  {
    UpdaterProcess updater(UpdaterProcess::Ending::kStop);
    ASSERT_TRUE(updater.Start());
    const bool hanging = WaitFor([&] { return std::ranges::count(agent.Journal(), "-version") == 1; });
    ASSERT_TRUE(updater.End());
    ASSERT_TRUE(hanging) << "the pass never asked for the version; log:\n"
                         << ReadWholeFile(log_path).value_or("");
  }
  // Nothing of the pass runs on: the hanging command was ended with it (a
  // running image cannot be opened for writing, on either target).
  EXPECT_TRUE(std::ofstream(PathFromUtf8(agent.path()), std::ios::binary | std::ios::app).is_open())
      << "the hanging -version outlived the stop";
  ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), fake_agent::kReleaseFileName}), ""));

  const std::vector<std::string> messages = LogFileMessages(install.path());
  const auto stopping = std::ranges::find(messages, "INFO Stopping");
  ASSERT_NE(stopping, messages.end()) << ::testing::PrintToString(messages);
  const std::vector<std::string> after(stopping + 1, messages.end());
  EXPECT_TRUE(std::ranges::any_of(after, [](const std::string& m) {
    return m.starts_with("ERRO error getting version from korvex service: ") && m.ends_with(" was stopped and killed");
  })) << ::testing::PrintToString(after);
  EXPECT_FALSE(std::ranges::any_of(after, [](const std::string& m) { return m.starts_with("WARN the update pass"); }))
      << ::testing::PrintToString(after);

  // The worker's own last act.
  const auto status = json::Value::parse(
      ReadWholeFile(JoinPath({install.path(), updater::kStatusFileName})).value_or("{}"), nullptr,
      /*allow_exceptions=*/false);
  ASSERT_TRUE(status.is_object() && status.contains("pass")) << status.dump();
  EXPECT_EQ(status.at("pass").value("target_version", ""), "2.0.0") << status.dump();
}

}  // namespace
}  // namespace korvex::testing
