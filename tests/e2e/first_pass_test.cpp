// The real executable's first pass on a host without an agent: it loads its
// configuration, asks the test backend, downloads and verifies the agent,
// writes its configuration file and registers and starts it through the
// agent's own command line. Under Wine this runs the Windows product with
// WinHTTP against the same backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "fake_agent/state_file.h"
#include "support/binary_path.h"
#include "support/agent_backend.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

TEST(FirstPass, InstallsTheAgentFromTheBackendAndStartsIt) {
  ScopedEnv no_proxy(ScopedEnv::NoProxy());
  RegistrySandbox registry;
  TempDir install;
  ASSERT_TRUE(registry.SeedInstallPath(install.path()));
  HttpTestServer backend;
  ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"("})"));
  const std::string binary = FakeAgent::BinaryWith({{"version", "1.0.0"}});
  backend.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download",
                 HttpResponse::Json(R"({"Download_url_v2":")" + backend.url("/bin/ko-service.exe") +
                                    R"(","Filename":"ko-service.exe","Version":"1.0.0",)"
                                    R"("Config_name":"config.json","Config":{"api_url":"https://api.example"}})"));
  ServeRelease(backend, "/bin/ko-service.exe", binary, "1.0.0");

  Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET)});
  ASSERT_TRUE(updater.Start().has_value());
  const std::string log_path = JoinPath({install.path(), "logs", "updater", "log.txt"});
  auto installed = [&] {
    const auto log = ReadWholeFile(log_path).value_or("");
    return log.find("successfully installed") != std::string::npos ||
           log.find("level=error") != std::string::npos || log.find("ERRO") != std::string::npos;
  };
  (void)WaitFor(installed);
  (void)updater.Kill();
  (void)updater.Wait();

  const auto messages = Messages(ReadWholeFile(log_path).value_or(""), /*console=*/false);
  const std::vector<std::string> expected = {
      "INFO no korvex-service detected. installing new one in version 1.0.0",
      "INFO successfully installed ko-service.exe in version 1.0.0",
  };
  for (const auto& line : expected) {
    EXPECT_NE(std::ranges::find(messages, line), messages.end()) << line << "\nlog:\n" << ::testing::PrintToString(messages);
  }
  EXPECT_EQ(ReadWholeFile(JoinPath({install.path(), "config.json"})), R"({"api_url":"https://api.example"})");
  EXPECT_EQ(fake_agent::LoadState(install.path())["running"], "1");
  std::vector<std::string> calls;
  for (const auto& line : Lines(fake_agent::ReadFileIn(install.path(), fake_agent::kJournalFileName).value_or(""))) {
    if (line.starts_with("-service ")) calls.push_back(line);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"-service stop", "-service uninstall", "-service install",
                                             "-service start"}));
  EXPECT_TRUE(backend.unexpected().empty());
}

}  // namespace
}  // namespace korvex::testing
