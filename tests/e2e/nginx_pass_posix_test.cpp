// Whole update passes against a tree made by korvex-release publish and
// served by a real static web server (nginx): the product, which trusts the
// build's throwaway key, installs and updates from what was published with
// that key, refuses a statement for another version before it fetches the
// binary, and rolls back a release that fails its health check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "release/statement.h"
#include "release_tool/publish.h"
#include "support/fake_agent.h"
#include "support/log_sink.h"
#include "support/nginx.h"
#include "support/registry_sandbox.h"
#include "support/release_signing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/update_pass.h"

namespace korvex::testing {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

class NginxPass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Nginx::Start("root " + tree_ + ";\n    default_type application/json;");
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
    ASSERT_TRUE(WriteWholeFile(install_.Join("korvex-service-updater.json"),
                               R"({"api_url":")" + server_->url("/") + R"(","health_check_seconds":10})"));
    ASSERT_TRUE(WriteWholeFile(scratch_.Join("agent.json"), R"({"api_url": "https://agents.example/"})"));
    ASSERT_TRUE(updater_.Prepare());
  }

  // Publishes the fake agent with these settings as the version, with the
  // key the build trusts. Gives the binary published.
  std::string Publish(const std::string& version, Settings baked = {}) {
    baked.insert(baked.begin(), {"version", version});
    const std::string binary = FakeAgent::BinaryWith(baked);
    const std::string dir = scratch_.Join(version);
    EXPECT_TRUE(MakeDirectories(dir));
    EXPECT_TRUE(WriteWholeFile(JoinPath({dir, "ko-service.exe"}), binary));
    std::string key = BuildKeyPath();
    key.replace(key.size() - 4, 4, ".pem");
    auto published = release_tool::Publish({.binary_path = JoinPath({dir, "ko-service.exe"}),
                                            .version = version,
                                            .key_path = key,
                                            .base_url = server_->url("/"),
                                            .tree_dir = tree_,
                                            .config_path = scratch_.Join("agent.json"),
                                            .config_name = "ko-service.json"});
    EXPECT_TRUE(published) << published.error().message();
    return binary;
  }

  std::string Released(const std::string& version, std::string_view suffix = "") const {
    return JoinPath({tree_, release_tool::kReleasesPath, version, "ko-service.exe" + std::string(suffix)});
  }

  std::vector<std::string> Pass() {
    LogSink log;
    updater_.Run();
    return log.Lines();
  }

  std::string Agent() const { return ReadWholeFile(install_.Join("ko-service.exe")).value_or("<none>"); }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir scratch_;
  TempDir install_;
  const std::string tree_ = scratch_.Join("tree");
  std::unique_ptr<Nginx> server_;
  updater::UpdatePass updater_{install_.path(), [](std::chrono::milliseconds, std::stop_token) { return true; }};
};

TEST_F(NginxPass, InstallsUpdatesRefusesAnotherVersionsStatementAndRollsBack) {
  const std::string first = Publish("1.0.0");
  auto lines = Pass();
  EXPECT_TRUE(Contains(lines, "INFO successfully installed ko-service.exe in version 1.0.0"))
      << ::testing::PrintToString(lines) << server_->ErrorLog();
  EXPECT_TRUE(Agent() == first);
  EXPECT_EQ(ReadWholeFile(install_.Join("ko-service.json")), R"({"api_url":"https://agents.example/"})");

  const std::string second = Publish("2.0.0");
  lines = Pass();
  EXPECT_TRUE(Contains(lines, "INFO korvex-service 2.0.0 kept running for 10 s; update kept"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Agent() == second);

  // 3.0.0 published, then its statement swapped for 2.0.0's, which is
  // genuinely signed: refused before any byte of the binary is asked for.
  (void)Publish("3.0.0");
  for (const std::string_view suffix : {release::kStatementSuffix, release::kStatementSignatureSuffix}) {
    ASSERT_TRUE(WriteWholeFile(Released("3.0.0", suffix), ReadWholeFile(Released("2.0.0", suffix)).value_or("")));
  }
  lines = Pass();
  EXPECT_TRUE(Contains(lines, "ERRO error with the release statement: it names version \"2.0.0\", not \"3.0.0\""))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Agent() == second);
  EXPECT_EQ(server_->AccessLog().find("/3.0.0/ko-service.exe HTTP"), std::string::npos) << server_->AccessLog();

  // A release that stops within its health check: rolled back to 2.0.0.
  (void)Publish("3.0.1", {{"status_output", "0"}});
  lines = Pass();
  EXPECT_TRUE(Contains(lines, "INFO health check of korvex-service 3.0.1 failed: it stopped running within 10 s"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "INFO restored previous working version of korvex-service"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Agent() == second);
  // The floor is the version kept, not the one rolled back.
  EXPECT_NE(ReadWholeFile(install_.Join("korvex-service-updater.state.json")).value_or("").find(
                R"("version_floor":"2.0.0")"),
            std::string::npos);
}

}  // namespace
}  // namespace korvex::testing
