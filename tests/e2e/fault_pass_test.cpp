// The real executable's pass under the faults that matter most, observed
// through its log file. The pass after the faulty one comes with a restart
// of the process (its next pass would come hours later): the fault is
// removed between the two runs and the second run must end with the target
// version registered and running. Nothing beside the install directory may
// change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"

namespace korvex::testing {
namespace {

std::string MadeDir(const TempDir& root, const char* name) {
  std::string dir = root.Join(name);
  EXPECT_TRUE(MakeDirectories(dir).has_value()) << dir;
  return dir;
}

class FaultPass : public ::testing::Test {
 public:  // the cases' table reaches in
  void SetUp() override {
    ASSERT_TRUE(registry_.SeedInstallPath(install_));
    ASSERT_TRUE(WriteWholeFile(JoinPath({outside_, "config.json"}), "not the agent's"));
    outside_before_ = Snapshot(outside_);
  }

  // The backend at the address the configuration names.
  void UseBackend(std::uint16_t port = 0) {
    backend_ = std::make_unique<HttpTestServer>(port);
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "korvex-service-updater.json"}),
                               R"({"api_url":")" + backend_->url("/") + R"("})"));
    served_ = OfferAgent(*backend_, "2.0.0");
  }

  // An older agent, registered and running.
  void InstallOldAgent() {
    old_binary_ = FakeAgent::BinaryWith({{"version", "1.0.0"}});
    FakeAgent agent(install_, "ko-service.exe");
    ASSERT_TRUE(WriteWholeFile(agent.path(), old_binary_));
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "config.json"}), "old config"));
    agent.SetState("installed", "1");
    agent.SetState("running", "1");
  }

  // Runs the updater until its log gains an entry beginning with the text
  // (60 s at most: a guard, not a goal), then kills it. Gives the entries
  // of this run.
  std::vector<std::string> RunUntil(const std::string& entry) {
    const std::string log_path = JoinPath({install_, "logs", "updater", "log.txt"});
    const std::size_t earlier = Messages(ReadWholeFile(log_path).value_or(""), false).size();
    auto entries = [&] {
      auto all = Messages(ReadWholeFile(log_path).value_or(""), false);
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, all.size())),
                                      all.end());
    };
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET),
                                 .collect_stdout = true,
                                 .stderr_path = scratch_.Join("stderr.txt")});
    EXPECT_TRUE(updater.Start().has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto seen = [&] {
      return std::ranges::any_of(entries(), [&](const std::string& line) { return line.starts_with(entry); });
    };
    while (!seen() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)updater.Kill();
    (void)updater.Wait();
    auto lines = entries();
    EXPECT_TRUE(seen()) << "no entry " << entry << " in\n" << ::testing::PrintToString(lines);
    return lines;
  }

  std::string Agent() const { return ReadWholeFile(JoinPath({install_, "ko-service.exe"})).value_or("<none>"); }
  std::string AgentState(const char* key) const { return fake_agent::LoadState(install_)[key]; }

  bool RunsTarget() const {
    return Agent() == served_ && AgentState("installed") == "1" && AgentState("running") == "1";
  }

  void ExpectNothingOutsideTouched() const {
    EXPECT_EQ(Snapshot(outside_), outside_before_);
    std::vector<std::string> beside;
    for (const auto& entry : ListDirectory(root_.path()).value_or(std::vector<DirEntry>{})) {
      beside.push_back(entry.name);
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"install", "outside"}));
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir scratch_;
  TempDir root_;
  std::string install_ = MadeDir(root_, "install");
  std::string outside_ = MadeDir(root_, "outside");
  Tree outside_before_;
  std::unique_ptr<HttpTestServer> backend_;
  std::string served_;
  std::string old_binary_;
};

constexpr char kInstalled[] = "INFO successfully installed ko-service.exe in version 2.0.0";

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(prefix); });
}

TEST_F(FaultPass, ABackendThatRefusesIsReachedAgainAfterARestart) {
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  // Written for the port before anything listens there.
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "korvex-service-updater.json"}),
                             R"({"api_url":"http://localhost:)" + std::to_string(*port) + R"(/"})"));
  const auto first = RunUntil("ERRO ");
  EXPECT_EQ(Agent(), "<none>");
  EXPECT_FALSE(Has(first, "INFO no korvex-service detected"));

  UseBackend(*port);
  RunUntil(kInstalled);
  EXPECT_TRUE(RunsTarget());
  ExpectNothingOutsideTouched();
}

// An install whose pass fails on the backend's answer leaves no agent; the
// next run installs it once the answer is right.
TEST_F(FaultPass, AFailedInstallIsDoneByTheNextRun) {
  const struct {
    const char* what;
    std::function<void(FaultPass&)> apply;
    const char* entry;  // the faulty pass's last entry begins so
  } kCases[] = {
      {"metadata not JSON",
       [](FaultPass& f) { f.backend_->Handle("GET", kMetadataPath, HttpResponse::Json("<html>busy</html>")); },
       "ERRO "},
      {"digest of other bytes",
       [](FaultPass& f) { f.backend_->Handle("GET", kDigestRoute, HttpResponse::Text(200, Sha256Hex("other"))); },
       "ERRO error with file integrity"},
      {"binary cut short",
       [](FaultPass& f) {
         auto response = HttpResponse::Text(200, f.served_, "application/octet-stream");
         response.cut_short_at = f.served_.size() / 2;
         f.backend_->Handle("GET", kAgentRoute, response);
       },
       "ERRO error happened while downloading "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UseBackend();
    c.apply(*this);
    RunUntil(c.entry);
    EXPECT_EQ(Agent(), "<none>");

    served_ = OfferAgent(*backend_, "2.0.0");
    RunUntil(kInstalled);
    EXPECT_TRUE(RunsTarget());
    ExpectNothingOutsideTouched();
    // A clean directory for the next case.
    std::error_code ec;
    std::filesystem::remove_all(PathFromUtf8(install_), ec);
    ASSERT_TRUE(MakeDirectories(install_).has_value());
  }
}

TEST_F(FaultPass, ANewAgentThatWillNotStartIsRolledBackAndTheFixedOneTakesOver) {
  UseBackend();
  InstallOldAgent();
  OfferAgent(*backend_, "2.0.0", {{"fail", "start"}});
  const auto first = RunUntil("INFO restored previous working version of korvex-service");
  EXPECT_TRUE(Has(first, "ERRO failed to update korvex-service. rolling back to previous version"));
  EXPECT_EQ(Agent(), old_binary_);
  EXPECT_EQ(AgentState("running"), "1");
  EXPECT_EQ(ReadWholeFile(JoinPath({install_, "config.json"})), "old config");

  served_ = OfferAgent(*backend_, "2.0.0");
  RunUntil("INFO successfully updated korvex-service to version 2.0.0");
  EXPECT_TRUE(RunsTarget());
  ExpectNothingOutsideTouched();
}

}  // namespace
}  // namespace korvex::testing
