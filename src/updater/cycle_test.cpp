// The update cycle against the test backend and the fake agent: the pass's
// branches, the agent commands they run (the agent's journal), the files
// left in the install directory, and the pauses chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_update.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/staged_file.h"
#include "base/utf8_path.h"
#include "crypto/sha256.h"
#include "log/local_time.h"
#include "release/statement.h"
#include "release/utc_time.h"
#include "support/agent_backend.h"
#include "support/digest.h"
#include "fake_agent/state_file.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/open_access.h"
#include "support/release_signing.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "updater/pass_lock.h"
#include "updater/release_trust.h"
#include "updater/pauses.h"
#include "updater/state_file.h"
#include "updater/status_file.h"
#include "updater/update_pass.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::HttpResponse;
using korvex::testing::ServeRelease;
using korvex::testing::Sha256Hex;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::ReadWholeFile;
using korvex::testing::RegistrySandbox;
using korvex::testing::ScopedEnv;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr char kMetadataPath[] = "/api/v1/infrastructure/internal/korvex-service/download";
constexpr char kBinaryRoute[] = "/bin/ko-service.exe";
constexpr char kConfigJson[] = R"({"api_url":"https://api.example/x?a=1\u0026b=\u003c2\u003e"})";

bool Contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.SeedInstallPath(dir_.path()));
    ASSERT_TRUE(WriteWholeFile(dir_.Join("korvex-service-updater.json"),
                               R"({"api_url":")" + server_.url("/") + R"("})"));
    ASSERT_TRUE(updater_.Prepare());
  }

  // The backend offers this version; the binary carries the settings given.
  void Offer(const std::string& version, Settings baked = {}, std::string digest = {}) {
    baked.emplace_back("version", version);
    binary_ = FakeAgent::BinaryWith(baked);
    server_.Handle("GET", kMetadataPath,
                   HttpResponse::Json(R"({"Download_url_v2":")" + server_.url(kBinaryRoute) +
                                      R"(","Filename":"ko-service.exe","Version":")" + version +
                                      R"(","Config_name":"config.json",)"
                                      R"("Config":{"api_url":"https://api.example/x?a=1&b=<2>"}})"));
    binary_ = ServeRelease(server_, kBinaryRoute, binary_, version);
    if (!digest.empty()) server_.Handle("GET", std::string(kBinaryRoute) + ".sha256", HttpResponse::Text(200, digest));
  }

  // An agent of this version already installed (and its configuration).
  void Install(const std::string& version, bool running, Settings baked = {}) {
    baked.emplace_back("version", version);
    ASSERT_TRUE(WriteWholeFile(agent_.path(), FakeAgent::BinaryWith(baked)));
    ASSERT_TRUE(WriteWholeFile(dir_.Join("config.json"), "old config"));
    agent_.SetState("installed", "1");
    agent_.SetState("running", running ? "1" : "0");
    // As the updater would have put it in place.
    ASSERT_TRUE(korvex::testing::RecordAsInstalled(dir_.path(), "ko-service.exe"));
  }

  std::chrono::milliseconds Pass() {
    agent_.ClearJournal();
    return updater_.Run().pause;
  }

  // The configuration file with members after "api_url", read again.
  void Configure(const std::string& members) {
    ASSERT_TRUE(WriteWholeFile(dir_.Join("korvex-service-updater.json"),
                               R"({"api_url":")" + server_.url("/") + "\"" + members + "}"));
    ASSERT_TRUE(updater_.Prepare());
  }

  // The offered release's statement signed again with a stage.
  void Stage(const std::string& version, std::chrono::sys_seconds start, std::chrono::hours hours) {
    release::Statement statement = korvex::testing::StatementOf(binary_, version, kBinaryRoute);
    statement.rollout = release::Rollout{.start = start, .hours = hours};
    const std::string bytes = release::EncodeStatement(statement);
    korvex::testing::ServeStatement(server_, kBinaryRoute, bytes,
                                    korvex::testing::ReleaseSigner::BuildKey().Sign(bytes));
  }

  std::size_t BinaryRequests() const {
    return std::ranges::count_if(server_.requests(), [](const auto& r) { return r.path == kBinaryRoute; });
  }

  // The state file without its record of the installed binary, which must
  // be the agent's bytes now.
  std::string StateBesideTheRecord() const {
    auto state = json::DecodeFirstValue(ReadWholeFile(dir_.Join("korvex-service-updater.state.json")).value_or(""));
    if (!state || !state->is_object()) return "(no state file)";
    const auto binary = ReadWholeFile(agent_.path());
    EXPECT_EQ(state->value("/installed_agent/sha256"_json_pointer, std::string()),
              binary ? Sha256Hex(*binary) : std::string("(no binary)"));
    state->erase("installed_agent");
    return state->dump();
  }

  // The -service calls of the last pass, without the queries.
  std::vector<std::string> ServiceCalls() const {
    std::vector<std::string> calls;
    for (auto& line : agent_.Journal()) {
      if (line.starts_with("-service ")) calls.push_back(line.substr(9));
    }
    return calls;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : ListDirectory(dir_.path()).value_or(std::vector<DirEntry>{})) {
      // The fake agent's records and the pass's own lock.
      if (!entry.name.starts_with("fake-agent-") && entry.name != "korvex-service-updater.lock") {
        names.push_back(entry.name);
      }
    }
    std::ranges::sort(names);
    return names;
  }

  static bool IsLongPause(std::chrono::milliseconds pause) { return pause >= 240min && pause <= 359min; }

  // What the status file says of the last pass.
  json::Value LastPass() const {
    const auto bytes = ReadWholeFile(dir_.Join("korvex-service-updater.status.json"));
    EXPECT_TRUE(bytes.has_value());
    return json::Value::parse(bytes.value_or("{}")).value("pass", json::Value::object());
  }

  // Stands a directory where the agent's configuration is written: neither a
  // write nor a copy can then put a file under that name.
  void BlockConfig() const {
    Ignore(RemoveFile(dir_.Join("config.json")), "there may be none");
    ASSERT_TRUE(MakeDirectories(JoinPath({dir_.Join("config.json"), "inside"})));
  }
  void UnblockConfig() const {
    std::error_code ec;
    std::filesystem::remove_all(PathFromUtf8(dir_.Join("config.json")), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir dir_;
  HttpTestServer server_;
  FakeAgent agent_{dir_.path(), "ko-service.exe"};
  // Run at every pause the pass takes, after noting it.
  std::function<void()> at_pause_;
  UpdatePass updater_{dir_.path(), [this](std::chrono::milliseconds pause, std::stop_token) {
    pauses_.push_back(pause);
    if (at_pause_) at_pause_();
    return true;
  }, "9.8.7"};
  std::vector<std::chrono::milliseconds> pauses_;
  std::string binary_;
};

// A stop in the health window ends the pass at once, with the product's own
// sleeper: no rollback begins (the backups stay for the next start), the
// new agent runs on, and the short pause is asked for.
TEST_F(UpdateCycle, AStopInTheHealthWindowEndsThePassAtOnce) {
  Install("1.0.0", true);
  Offer("2.0.0");
  ASSERT_TRUE(WriteWholeFile(dir_.Join("korvex-service-updater.json"),
                             R"({"api_url":")" + server_.url("/") + R"(","health_check_seconds":3600})"));
  UpdatePass pass(dir_.path(), SleepFor);
  ASSERT_TRUE(pass.Prepare());
  LogSink log;
  agent_.ClearJournal();
  std::chrono::steady_clock::time_point ended;
  std::thread stop_handler([&] {
    (void)korvex::testing::WaitFor(
        [&] { return Contains(log.Lines(), "INFO health check of korvex-service 2.0.0 for 3600 s"); }, 120s);
    ended = std::chrono::steady_clock::now();
    pass.End();
  });
  const auto pause = pass.Run().pause;
  const auto returned = std::chrono::steady_clock::now();
  stop_handler.join();

  EXPECT_EQ(pause, kRetryPause);
  // Not even the poll's pause in progress was waited out, let alone the
  // window: that would take up to kHealthPoll after the stop.
  EXPECT_LT(returned - ended, agent::kHealthPoll / 2);
  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"stop", "stop", "uninstall", "stop", "uninstall", "install",
                                                      "start"}));
  EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  EXPECT_TRUE(Contains(lines, "INFO health check of korvex-service 2.0.0 for 3600 s"))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(Contains(lines, "ERRO failed to update korvex-service. rolling back to previous version"));
  EXPECT_FALSE(Contains(lines, "INFO health check of korvex-service 2.0.0 failed: it stopped running within 3600 s"));
  EXPECT_TRUE(Contains(Files(), "ko-service.exe.bak"));
}

// A stop while the agent's commands run is taken at the next safe point:
// before the old binary was replaced the old agent comes back, after it the
// new one is brought up and its verdict left to the next pass, which gives
// it as an update that was never cut would.
TEST_F(UpdateCycle, AStopDuringTheUpdateLeavesAnAgentRunningAndTheNextPassFinishesIt) {
  const struct {
    const char* what;
    Settings old_state;  // on the old agent
    Settings baked;      // in the new one
    const char* paused;  // the call during which the stop comes
    const char* running_after;  // the agent's version after the stopped pass
    const char* entry;
  } kCases[] = {
      {"in the old agent's stop", {{"pause_once", "stop"}}, {}, "~stop", "1.0.0",
       "INFO the update of korvex-service to version 2.0.0 was not begun: the updater is stopping"},
      {"in the new agent's registration", {}, {{"pause_once", "install"}}, "~install", "2.0.0",
       "INFO the updater is stopping within the health check of korvex-service 2.0.0; the next pass runs it again"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("1.0.0", true);
    agent_.SetState("pause_once", "");
    agent_.SetState("hung", "");
    for (const auto& [key, value] : c.old_state) agent_.SetState(key, value);
    Offer("2.0.0", c.baked);
    const std::string release = binary_;
    UpdatePass pass(dir_.path(), SleepFor, "9.8.7");
    ASSERT_TRUE(pass.Prepare());
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(dir_.Join(fake_agent::kReleaseFileName)), ec);
    LogSink log;
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (agent_.State("hung").find(c.paused) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      pass.End();
      // The call goes on only now, under a stop already asked.
      ASSERT_TRUE(WriteWholeFile(dir_.Join(fake_agent::kReleaseFileName), ""));
    });
    EXPECT_EQ(pass.Run().pause, kRetryPause);
    stopper.join();
    EXPECT_TRUE(Contains(log.Lines(), c.entry)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(agent_.State("installed"), "1");
    EXPECT_EQ(agent_.State("running"), "1");
    EXPECT_EQ(FakeAgent::InstalledAt(dir_.path(), "ko-service.exe").Run({"-version"}).output,
              std::string(c.running_after) + "\n");
    EXPECT_FALSE(Contains(log.Lines(), "ERRO failed to update korvex-service. rolling back to previous version"));

    // The next pass, no stop: 2.0.0 kept, its backups gone.
    LogSink next;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_EQ(ReadWholeFile(agent_.path()), release);
    EXPECT_EQ(agent_.State("running"), "1");
    EXPECT_TRUE(Contains(next.Lines(), "INFO korvex-service 2.0.0 kept running for 120 s; update kept"))
        << ::testing::PrintToString(next.Lines());
    EXPECT_FALSE(Contains(Files(), "ko-service.exe.bak"));
    EXPECT_FALSE(Contains(Files(), "korvex-service.bak.json"));
    EXPECT_EQ(LastPass().value("outcome", ""), "updated");
    EXPECT_EQ(LastPass().value("agent_version", ""), "2.0.0");
  }
}

// An update cut inside its health window (here by a stop; a kill or a
// reboot leaves the same on disk) is judged by the next pass: a good
// release is kept, a bad one rolled back and skipped from then on, with the
// entries and the status of an update that was never cut.
TEST_F(UpdateCycle, AnUpdateCutInItsHealthWindowIsJudgedByTheNextPass) {
  const struct {
    const char* what;
    Settings baked;
    bool kept;
  } kCases[] = {
      {"a release that keeps running", {}, true},
      {"a release that crashes a while after it starts", {{"crashes_after", "4"}}, false},
      {"a release whose -status says stopped", {{"status_output", "0\r\n"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("1.0.0", true);
    Offer("2.0.0", c.baked);
    const std::string old_binary = *ReadWholeFile(agent_.path());
    const std::string release = binary_;
    {
      // Cut at the window's first poll, before it asked anything.
      UpdatePass cut(dir_.path(), [&](std::chrono::milliseconds pause, std::stop_token) {
        if (pause == agent::kHealthPoll) cut.End();
        return true;
      }, "9.8.7");
      ASSERT_TRUE(cut.Prepare());
      EXPECT_EQ(cut.Run().pause, kRetryPause);
    }
    ASSERT_EQ(ReadWholeFile(agent_.path()), release);
    ASSERT_TRUE(Contains(Files(), "ko-service.exe.bak"));

    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    const auto lines = log.Lines();
    EXPECT_TRUE(Contains(lines, "INFO the update of korvex-service from 1.0.0 to 2.0.0 ended before its health check "
                                "did; finishing it"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "INFO health check of korvex-service 2.0.0 for 120 s"));
    EXPECT_EQ(agent_.State("installed"), "1");
    EXPECT_EQ(agent_.State("running"), "1");
    EXPECT_FALSE(Contains(Files(), "ko-service.exe.bak"));
    EXPECT_FALSE(Contains(Files(), "korvex-service.bak.json"));
    if (c.kept) {
      EXPECT_EQ(ReadWholeFile(agent_.path()), release);
      EXPECT_EQ(LastPass().value("outcome", ""), "updated");
      EXPECT_EQ(StateBesideTheRecord(), R"({"failed_versions":{},"version_floor":"2.0.0"})");
      continue;
    }
    EXPECT_TRUE(Contains(lines, "INFO health check of korvex-service 2.0.0 failed: it stopped running within 120 s"));
    EXPECT_TRUE(Contains(lines, "INFO restored previous working version of korvex-service"));
    EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
    EXPECT_EQ(LastPass().value("outcome", ""), "rolled_back");
    EXPECT_EQ(LastPass().value("agent_version", ""), "1.0.0");
    // Skipped from now on.
    LogSink after;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_TRUE(Contains(after.Lines(), "INFO korvex-service version 2.0.0 failed its health check within the last 24 "
                                        "hours; keeping 1.0.0"))
        << ::testing::PrintToString(after.Lines());
    ASSERT_TRUE(RemoveFile(dir_.Join("korvex-service-updater.state.json")));
  }
}

// A directory where a user could swap the agent's binary runs nothing, not
// even the installed agent's -version; each pass says why.
TEST_F(UpdateCycle, NothingRunsFromAnInstallDirectoryEveryoneCanWrite) {
  Install("1.0.0", true);
  Offer("2.0.0");
  ASSERT_TRUE(korvex::testing::OpenToEveryone(dir_.path()));
  LogSink log;

  EXPECT_EQ(Pass(), 300s);

  EXPECT_EQ(agent_.Journal(), std::vector<std::string>{});
  const std::string refused = "ERRO nothing is run from " + dir_.path() + ": " + dir_.path() + " can be written by ";
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& line) { return line.starts_with(refused); }))
      << ::testing::PrintToString(log.Lines());
}

TEST_F(UpdateCycle, NoAgentIsInstalledWithItsConfigurationAndStarted) {
  ASSERT_TRUE(RemoveFile(agent_.path()));
  Offer("1.0.0");
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"stop", "uninstall", "install", "start"}));
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), kConfigJson);
  EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  EXPECT_TRUE(Contains(lines, "INFO no korvex-service detected. installing new one in version 1.0.0"));
  EXPECT_TRUE(Contains(lines, "INFO successfully installed ko-service.exe in version 1.0.0"));
  // Installed from a signed statement: the version floor is kept.
  EXPECT_EQ(Files(), (std::vector<std::string>{"config.json", "ko-service.exe", "korvex-service-updater.json",
                                               "korvex-service-updater.staging", "korvex-service-updater.state.json",
                                               "korvex-service-updater.status.json"}));
  EXPECT_EQ(StateBesideTheRecord(), R"({"failed_versions":{},"version_floor":"1.0.0"})");
}

TEST_F(UpdateCycle, AnOlderAgentIsUpdatedAndItsBackupsRemoved) {
  Install("1.0.0", true);
  Offer("2.0.0");
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"stop", "stop", "uninstall", "stop", "uninstall", "install",
                                                      "start"}));
  // A second before the stop, then the health check's 120 s in steps of 5.
  std::vector<std::chrono::milliseconds> waits{1s};
  waits.resize(1 + 24, 5s);
  EXPECT_EQ(pauses_, waits);
  EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), kConfigJson);
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  EXPECT_TRUE(Contains(lines, "INFO new korvex-service found. updating from 1.0.0 to 2.0.0"));
  EXPECT_TRUE(Contains(lines, "INFO successfully updated korvex-service to version 2.0.0"));
  EXPECT_TRUE(Contains(lines, "INFO health check of korvex-service 2.0.0 for 120 s"));
  EXPECT_TRUE(Contains(lines, "INFO korvex-service 2.0.0 kept running for 120 s; update kept"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"config.json", "ko-service.exe", "korvex-service-updater.json",
                                               "korvex-service-updater.staging", "korvex-service-updater.state.json",
                                               "korvex-service-updater.status.json"}));
  EXPECT_EQ(StateBesideTheRecord(), R"({"failed_versions":{},"version_floor":"2.0.0"})");

  // The next pass finds it current and running, and reads the target's
  // statement again to see that it has not expired.
  LogSink next;
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_TRUE(ServiceCalls().empty());
  EXPECT_EQ(next.Lines(), (std::vector<std::string>{"INFO Release statement checked: " +
                                                        server_.url(std::string(kBinaryRoute) + ".release.json") +
                                                        " (korvex-service 2.0.0, " +
                                                        std::to_string(ReadWholeFile(agent_.path())->size()) +
                                                        " bytes)",
                                                    "INFO korvex-service is up to date with version 2.0.0"}));
}

TEST_F(UpdateCycle, AFailedUpdateRollsBackToTheOldAgent) {
  const struct {
    const char* what;
    Settings baked;
    const char* error;
  } kCases[] = {
      {"the new agent cannot register", {{"fail", "install"}}, "ERRO failed to update korvex-service. rolling back"},
      {"the new agent does not start", {{"fail", "start"}}, "ERRO failed to update korvex-service. rolling back"},
      {"the new agent stops within its health check", {{"status_output", "0\r\n"}},
       "INFO health check of korvex-service 2.0.0 failed: it stopped running within 120 s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.state.json")), "there may be none");
    Install("1.0.0", true);
    const std::string old_binary = *ReadWholeFile(agent_.path());
    Offer("2.0.0", c.baked);
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
    EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), "old config");
    EXPECT_EQ(agent_.State("installed"), "1");
    EXPECT_EQ(agent_.State("running"), "1");
    const auto lines = log.Lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(c.error); }));
    EXPECT_TRUE(Contains(lines, "INFO restored previous working version of korvex-service"));
    const auto files = Files();
    EXPECT_EQ(std::ranges::count_if(files, [](const std::string& f) { return f.find(".bak") != f.npos; }), 0);
  }
}

// A new agent that cannot be registered or started says why: the update's
// failure (its event, the status file's error) carries the command's own
// error, and so does the rollback's error entry when the old agent cannot be
// registered again either. No cause is logged twice.
TEST_F(UpdateCycle, AFailedRegistrationOrStartSaysWhy) {
  const std::string kInstallExited = R"(korvex service command "-service install" exited with status 1)";
  const std::string kStartExited = R"(korvex service command "-service start" exited with status 1)";
  const struct {
    const char* what;
    Settings old_baked;
    Settings new_baked;
    const char* outcome;
    std::string error;           // the status file's, whole: the pass's first error entry
    std::string cause;           // the command's error
    std::string rollback_entry;  // the rollback's error entry; "" for none
  } kCases[] = {
      {"the new agent cannot register", {}, {{"fail", "install"}}, "rolled_back",
       "failed to install service: " + kInstallExited, kInstallExited, ""},
      {"the new agent does not start", {}, {{"fail", "start"}}, "rolled_back",
       "failed to start service: " + kStartExited, kStartExited, ""},
      {"neither agent can register", {{"fail", "install"}}, {{"fail", "install"}}, "failed",
       "failed to install service: " + kInstallExited, kInstallExited,
       "ERRO restoring old version did not work. service install failed: " + kInstallExited},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.state.json")), "there may be none");
    Install("1.0.0", true, c.old_baked);
    Offer("2.0.0", c.new_baked);
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    const auto pass = LastPass();
    EXPECT_EQ(pass.value("outcome", "?"), c.outcome);
    EXPECT_EQ(pass.value("error", ""), c.error);
    const auto lines = log.Lines();
    EXPECT_TRUE(Contains(lines, "ERRO failed to update korvex-service. rolling back to previous version"));
    // The update's cause is logged once, before the rollback; a failed
    // rollback logs its own.
    EXPECT_TRUE(Contains(lines, "ERRO " + c.error)) << ::testing::PrintToString(lines);
    const auto with_cause =
        std::ranges::count_if(lines, [&](const std::string& l) { return l.find(c.cause) != l.npos; });
    EXPECT_EQ(with_cause, c.rollback_entry.empty() ? 1 : 2) << ::testing::PrintToString(lines);
    if (!c.rollback_entry.empty()) EXPECT_TRUE(Contains(lines, c.rollback_entry)) << ::testing::PrintToString(lines);
  }
}

// A transfer cut by a killed worker or a refused release leaves its bytes in
// the staging folder; the next pass removes them before it runs anything.
TEST_F(UpdateCycle, WhatAnEarlierPassLeftInTheStagingFolderIsGoneBeforeAnythingRuns) {
  Install("1.0.0", true);
  Offer("1.0.0");
  const std::string staging = dir_.Join("korvex-service-updater.staging");
  ASSERT_TRUE(MakeDirectories(staging + "/nested"));
  ASSERT_TRUE(WriteWholeFile(staging + "/ko-service.exe.partial", "cut short"));
  ASSERT_TRUE(WriteWholeFile(staging + "/nested/x.exe", "refused"));
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_EQ(ListDirectory(staging).value_or(std::vector<DirEntry>{{.name = "(no folder)"}}).size(), 0u);
}

// The binary is fetched and checked while the old agent runs: a download
// that fails, or a release that is not the version it claims, costs no
// outage and needs no rollback.
TEST_F(UpdateCycle, ABadDownloadLeavesTheRunningAgentUntouched) {
  const struct {
    const char* what;
    bool wrong_digest;
    const char* reported;  // the new binary's own -version
    const char* error;
  } kCases[] = {
      {"the digest is of other bytes", true, "2.0.0", "ERRO error with file integrity"},
      {"the release reports another version", false, "2.0.1",
       "ERRO the downloaded korvex-service reports version \"2.0.1\", not \"2.0.0\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("1.0.0", true);
    const std::string old_binary = *ReadWholeFile(agent_.path());
    Offer("2.0.0");
    const std::string served = FakeAgent::BinaryWith({{"version", c.reported}});
    ServeRelease(server_, kBinaryRoute, served, "2.0.0");
    if (c.wrong_digest) {
      server_.Handle("GET", std::string(kBinaryRoute) + ".sha256", HttpResponse::Text(200, Sha256Hex("other bytes")));
    }
    LogSink log;

    // Refused for what it is: the same release would be refused again, so
    // it is not fetched again before the long pause.
    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
    EXPECT_EQ(agent_.State("running"), "1");
    EXPECT_TRUE(Contains(log.Lines(), c.error));
    EXPECT_EQ(Files(), (std::vector<std::string>{"config.json", "ko-service.exe", "korvex-service-updater.json",
                                                 "korvex-service-updater.staging", "korvex-service-updater.state.json",
                                                 "korvex-service-updater.status.json"}));
  }
}

// A version that stopped within its health check is not tried again for a
// day, by this updater or a restarted one; another version is tried at once.
TEST_F(UpdateCycle, AVersionThatFailedItsHealthCheckIsSkippedButANewerOneIsTried) {
  Install("1.0.0", true);
  Offer("2.0.0", {{"status_output", "0"}});
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_EQ(agent_.State("running"), "1");

  for (int pass = 0; pass < 2; ++pass) {
    const auto requests = server_.requests().size();
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    EXPECT_EQ(server_.requests().size(), requests + 3);  // the metadata and the statement with its signature
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("INFO Release statement checked: ")) << lines[0];
    EXPECT_EQ(lines[1],
              "INFO korvex-service version 2.0.0 failed its health check within the last 24 hours; keeping 1.0.0");
  }

  Offer("2.0.1");
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  EXPECT_EQ(agent_.State("running"), "1");
}

// The pass's value says what it did: its outcome, its versions, its first
// error and the news in the order it happened, which Run reports as events.
TEST_F(UpdateCycle, ThePassResultCarriesItsNewsInOrder) {
  using E = Event;
  const struct {
    const char* what;
    bool running;
    Settings offered;
    bool second_pass;  // the result of the pass after the first
    Outcome outcome;
    const char* agent;
    std::string error;  // "" for none
    std::vector<Event> events;
  } kCases[] = {
      {"an update kept", true, {}, false, Outcome::kUpdated, "2.0.0", "", {E::kAgentUpdated}},
      {"a failed health check", true, {{"status_output", "0"}}, false, Outcome::kRolledBack, "1.0.0",
       "health check of korvex-service 2.0.0 failed: it stopped running within 120 s",
       {E::kHealthCheckFailed, E::kAgentRolledBack}},
      {"the skip, then a stopped agent started", false, {{"status_output", "0"}}, true, Outcome::kSkipped, "1.0.0",
       "", {E::kVersionSkipped, E::kAgentStartedAgain}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.state.json")), "there may be none");
    Install("1.0.0", true);
    Offer("2.0.0", c.offered);
    PassResult result = updater_.Run();
    if (c.second_pass) {
      agent_.SetState("running", c.running ? "1" : "0");
      result = updater_.Run();
    }
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.agent_version, c.agent);
    EXPECT_EQ(result.target_version, "2.0.0");
    EXPECT_EQ(result.error ? result.error->message() : "", c.error);
    std::vector<Event> events;
    for (const Notice& notice : result.notices) events.push_back(notice.event);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(IsLongPause(result.pause));
    EXPECT_EQ(LastPass().value("outcome", "?"), OutcomeName(c.outcome));
  }
}

// A staged release: a host takes it at its place in the stage, not before.
// One that must wait keeps its agent running and untouched, fetches and
// checks the release ahead, and says what it waits for and until when.
TEST_F(UpdateCycle, AStagedReleaseWaitsForTheHostsPlaceInIt) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto start = now - 1h;
  for (const double position : {0.25, 0.75}) {
    SCOPED_TRACE(position);
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.state.json")), "there may be none");
    Install("1.0.0", true);
    Offer("2.0.0");
    Stage("2.0.0", start, 2h);
    Configure(R"(,"rollout_position":)" + std::to_string(position));
    const std::size_t fetched = BinaryRequests();
    LogSink log;

    agent_.ClearJournal();
    const PassResult result = updater_.Run();

    EXPECT_EQ(BinaryRequests(), fetched + 1);
    if (position < 0.5) {
      EXPECT_EQ(result.outcome, Outcome::kUpdated);
      EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
      continue;
    }
    const auto eligible = start + 90min;
    EXPECT_EQ(result.outcome, Outcome::kWaiting);
    EXPECT_EQ(result.wait, (PassWait{WaitingFor::kRollout, eligible}));
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_TRUE(result.notices.empty());  // an ordinary wait is no news
    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    EXPECT_NE(ReadWholeFile(agent_.path()), binary_);
    EXPECT_EQ(agent_.State("running"), "1");
    const auto pass = LastPass();
    EXPECT_EQ(pass.value("outcome", ""), "waiting");
    EXPECT_EQ(pass.value("waiting_for", ""), "rollout");
    EXPECT_EQ(pass.value("eligible_at", ""), release::FormatUtcTime(eligible));
    EXPECT_EQ(pass.value("target_version", ""), "2.0.0");
    EXPECT_TRUE(Contains(log.Lines(), "INFO the update of korvex-service from 1.0.0 to 2.0.0 waits for this host's "
                                      "stage of its staged rollout, from " +
                                          release::FormatUtcTime(eligible)))
        << ::testing::PrintToString(log.Lines());
  }
}

// Without a position of its own the host draws one from its secret, made
// once and kept: every pass gives the same answer for one release.
TEST_F(UpdateCycle, AHostKeepsItsDrawnPlaceAcrossPasses) {
  Install("1.0.0", true);
  Offer("2.0.0");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Stage("2.0.0", now + 1h, 100h);  // nobody's turn yet
  const PassResult first = updater_.Run();
  ASSERT_EQ(first.outcome, Outcome::kWaiting);
  const auto state = UpdaterState::Load(dir_.path());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->rollout_secret().size(), 64u);
  EXPECT_EQ(updater_.Run().wait, first.wait);
}

// Outside its update window the host does all but stop the agent: the
// release is fetched, checked and kept, the agent keeps running; inside, it
// updates with the release it kept.
TEST_F(UpdateCycle, AnUpdateWaitsForTheWindow) {
  const auto now = std::chrono::system_clock::now();
  const log::LocalTime local = log::ToLocal(now);
  const auto at = [&](int hours_from_now) {
    const int hour = ((local.hour + hours_from_now) % 24 + 24) % 24;
    return std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00";
  };
  const std::string every_day = R"("days":["Mon","Tue","Wed","Thu","Fri","Sat","Sun"])";
  Install("1.0.0", true);
  Offer("2.0.0");
  Configure(R"(,"update_window":{)" + every_day + R"(,"start":")" + at(2) + R"(","minutes":60})");

  const PassResult outside = updater_.Run();

  EXPECT_EQ(outside.outcome, Outcome::kWaiting);
  ASSERT_TRUE(outside.wait.has_value());
  EXPECT_EQ(outside.wait->waiting_for, WaitingFor::kWindow);
  EXPECT_GT(outside.wait->eligible_at, now + 59min);
  EXPECT_LE(outside.wait->eligible_at, now + 2h);
  EXPECT_EQ(BinaryRequests(), 1u);
  EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
  EXPECT_EQ(agent_.State("running"), "1");

  Configure(R"(,"update_window":{)" + every_day + R"(,"start":")" + at(-1) + R"(","minutes":180})");
  EXPECT_EQ(updater_.Run().outcome, Outcome::kUpdated);
  EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  EXPECT_EQ(BinaryRequests(), 1u);  // the release fetched ahead, checked again and used
  // Nothing is kept once it went in (but the fake agent's journal of its probe).
  auto kept = ListDirectory(dir_.Join("korvex-service-updater.staging/kept")).value_or(std::vector<DirEntry>{});
  std::erase_if(kept, [](const DirEntry& entry) { return entry.name.starts_with("fake-agent-"); });
  EXPECT_TRUE(kept.empty()) << kept.front().name;
}

// The version floor is the highest version installed from a signed
// statement: a release below it is refused before anything of it is
// fetched, with or without an agent installed, unless the administrator's
// override asks for it; a failed update does not raise it.
TEST_F(UpdateCycle, AReleaseBelowTheVersionFloorIsRefusedUnlessTheOverrideAsksForIt) {
  constexpr char kState[] = "korvex-service-updater.state.json";
  const struct {
    const char* what;
    const char* floor;
    const char* installed;  // empty: no agent
    const char* offered;
    bool override;
    Settings baked;
    std::vector<std::string> entries;  // the warnings and errors, in order
    const char* floor_after;
    bool installs;
  } kCases[] = {
      {"no agent, an older release", "2.0.0", "", "1.9.9", false, {},
       {"ERRO korvex-service version 1.9.9 is refused: it is older than version 2.0.0, the version floor of this "
        "host's signed releases"},
       "2.0.0", false},
      {"an older agent, a release between it and the floor", "2.0.0", "1.0.0", "1.5.0", false, {},
       {"ERRO korvex-service version 1.5.0 is refused: it is older than version 2.0.0, the version floor of this "
        "host's signed releases"},
       "2.0.0", false},
      {"the floor's own version", "2.0.0", "", "2.0.0", false, {}, {}, "2.0.0", true},
      {"a newer release raises it", "2.0.0", "1.0.0", "2.1.0", false, {}, {}, "2.1.0", true},
      {"a newer release that fails its health check", "2.0.0", "1.0.0", "2.1.0", false, {{"status_output", "0"}},
       {"ERRO failed to update korvex-service. rolling back to previous version"}, "2.0.0", false},
      {"the override below it", "2.0.0", "", "1.0.0", true, {},
       {"WARN version.json asks for korvex-service version 1.0.0, below the version floor 2.0.0: installing it as "
        "the override says"},
       "2.0.0", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteWholeFile(dir_.Join(kState), std::string(R"({"version_floor":")") + c.floor + R"("})"));
    Ignore(RemoveFile(agent_.path()), "there may be none");
    Ignore(RemoveFile(dir_.Join("version.json")), "there may be none");
    agent_.SetState("installed", "0");
    agent_.SetState("running", "0");
    if (*c.installed != '\0') {
      Install(c.installed, true);
      ASSERT_TRUE(MakeExecutable(agent_.path()));
    }
    const std::string before = ReadWholeFile(agent_.path()).value_or("<none>");
    Offer(c.override ? "9.9.9" : c.offered, c.baked);
    if (c.override) {
      binary_ = ServeRelease(server_, std::string("/custom/") + c.offered + "/ko-service.exe",
                             FakeAgent::BinaryWith({{"version", c.offered}}), c.offered);
      ASSERT_TRUE(WriteWholeFile(dir_.Join("version.json"),
                                 R"({"korvex_service":{"base_download_path":")" + server_.url("/custom") +
                                     R"(","version":")" + c.offered + R"(","service_name":"ko-service.exe"}})"));
    }
    const std::size_t requests = server_.requests().size();
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    std::vector<std::string> entries;
    for (const auto& line : log.Lines()) {
      if (!line.starts_with("INFO ")) entries.push_back(line);
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_TRUE(ReadWholeFile(agent_.path()).value_or("<none>") == (c.installs ? binary_ : before));
    if (c.entries.size() == 1 && c.entries[0].starts_with("ERRO korvex-service version")) {
      EXPECT_EQ(server_.requests().size(), requests + 1);  // the metadata alone
      EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    }
    auto state = ReadWholeFile(dir_.Join(kState));
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->find(std::string(R"("version_floor":")") + c.floor_after + "\""), std::string::npos) << *state;
  }
}

// Without a backup of the binary a failed update would leave no agent: the
// update does not begin, and the running agent is not touched.
TEST_F(UpdateCycle, AFailedBackupOfTheBinaryCancelsTheUpdate) {
  Install("1.0.0", true);
  const std::string old_binary = *ReadWholeFile(agent_.path());
  ASSERT_TRUE(MakeDirectories(dir_.Join("ko-service.exe.bak")));  // the copy cannot take its name
  Offer("2.0.0");
  LogSink log;

  // Each try downloads the release again: not before the long pause.
  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
  EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("ERRO error on binary backup: ")) << lines.back();
  EXPECT_FALSE(ReadWholeFile(dir_.Join("ko-service.exe.partial")).has_value());  // the fetched binary is dropped
}

// A backup that could not be copied back, or that is no longer what was
// backed up, is not put over the binary; it stays, and the rollback does not
// claim a restored version.
TEST_F(UpdateCycle, ABackupIsRestoredOnlyWhenItIsTheOneRecorded) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> spoil;
    const char* error;
  } kCases[] = {
      {"the copy back fails",
       [](const TempDir& dir) { ASSERT_TRUE(MakeDirectories(dir.Join("ko-service.exe.partial"))); },
       "ERRO error on binary restore: "},
      {"the backup was replaced",
       [](const TempDir& dir) { ASSERT_TRUE(WriteWholeFile(dir.Join("ko-service.exe.bak"), "stale")); },
       "ERRO error on binary restore: the backup is not the one recorded for version \"1.0.0\""},
      {"the record is gone",
       [](const TempDir& dir) { ASSERT_TRUE(RemoveFile(dir.Join("korvex-service.bak.json"))); },
       "ERRO error on binary restore: no record of the backup"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("1.0.0", true);
    const std::string old_binary = *ReadWholeFile(agent_.path());
    const auto release = agent::AgentRelease::Make(
        {.filename = "ko-service.exe", .version = "2.0.0", .config_name = "config.json"}, dir_.path());
    ASSERT_TRUE(release.has_value());
    agent::AgentCommandLine agent(*release);
    agent::AgentUpdate update(agent, *release, [](std::chrono::milliseconds, std::stop_token) { return true; });
    ASSERT_TRUE(update.Backup().result);
    c.spoil(dir_);
    const auto kept = ReadWholeFile(dir_.Join("ko-service.exe.bak"));
    LogSink log;

    const agent::Rollback rollback = update.Restore();
    EXPECT_TRUE(rollback.registered);
    PassResult result;
    LogRollback(result, rollback);

    const auto lines = log.Lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(c.error); }));
    EXPECT_FALSE(Contains(lines, "INFO restored previous working version of korvex-service"));
    EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
    EXPECT_EQ(ReadWholeFile(dir_.Join("ko-service.exe.bak")), kept);
    EXPECT_FALSE(ReadWholeFile(dir_.Join("config.json.bak")).has_value());  // copied back, so deleted
    ASSERT_TRUE(RemoveFile(dir_.Join("ko-service.exe.bak")));
    Ignore(RemoveFile(dir_.Join("ko-service.exe.partial")), "there may be none");
  }
}

TEST_F(UpdateCycle, ARestoredAgentThatWillNotStartIsRemovedForACleanInstall) {
  Install("1.0.0", true, {{"fail", "start"}});
  Offer("2.0.0", {{"fail", "start"}});
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_FALSE(ReadWholeFile(agent_.path()).has_value());
  const auto lines = log.Lines();
  EXPECT_TRUE(Contains(lines, "WARN Restoring to an old version failed. Removing the service and binary to ensure "
                              "a clean re-install"));
  EXPECT_FALSE(Contains(lines, "INFO restored previous working version of korvex-service"));

  Offer("2.0.0");
  LogSink next;
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_TRUE(Contains(next.Lines(), "INFO no korvex-service detected. installing new one in version 2.0.0"));
  EXPECT_EQ(agent_.State("running"), "1");
}

TEST_F(UpdateCycle, ACurrentAgentIsOnlyKeptRunning) {
  const struct {
    const char* what;
    const char* installed;
    const char* running;
    std::vector<std::string> calls;
  } kCases[] = {
      {"running", "1", "1", {}},
      {"stopped", "1", "0", {"start"}},
      // Registration gone: the start fails, so it is registered afresh.
      {"unregistered", "0", "0", {"start", "stop", "uninstall", "install", "start"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("2.0.0", false);
    agent_.SetState("installed", c.installed);
    agent_.SetState("running", c.running);
    Offer("2.0.0");
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_EQ(ServiceCalls(), c.calls);
    EXPECT_EQ(agent_.State("running"), "1");
    const auto lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("INFO Release statement checked: ")) << lines[0];
    EXPECT_EQ(lines[1], "INFO korvex-service is up to date with version 2.0.0");
    EXPECT_EQ(Contains(lines, "INFO starting korvex-service"), !c.calls.empty());
  }
}

// An agent whose status cannot be read may well be running: it gets no
// start and no registration, only a warning.
TEST_F(UpdateCycle, ARunningAgentWhoseStatusFailsGetsNoServiceCommand) {
  Install("2.0.0", true, {{"fail", "status"}});
  Offer("2.0.0");
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[2].starts_with("WARN error reading korvex-service status: ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("; korvex-service is left as it is until the next pass")) << lines[2];
}

// A signed release names a version: a target that is none ("latest", a
// build label), from the backend or from the administrator's override, is
// refused before its binary is fetched, and nothing is installed.
TEST_F(UpdateCycle, ATargetThatIsNoVersionIsRefusedForASignedRelease) {
  const struct {
    const char* target;
    bool by_override;
  } kCases[] = {{"latest", false}, {"v2.0.0", false}, {"latest", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + (c.by_override ? " (version.json)" : ""));
    Ignore(RemoveFile(agent_.path()), "there may be none");
    Ignore(RemoveFile(dir_.Join("version.json")), "there may be none");
    agent_.SetState("installed", "0");
    agent_.SetState("running", "0");
    if (c.by_override) {
      Offer("1.0.0");
      ServeRelease(server_, "/custom/latest/ko-service.exe", FakeAgent::BinaryWith({{"version", "3.1.0"}}), "latest");
      ASSERT_TRUE(WriteWholeFile(dir_.Join("version.json"),
                                 R"({"korvex_service":{"base_download_path":")" + server_.url("/custom") +
                                     R"(","version":"latest","service_name":"ko-service.exe"}})"));
    } else {
      Offer(c.target);
      ServeRelease(server_, kBinaryRoute, FakeAgent::BinaryWith({{"version", "2.0.0"}}), c.target);
    }
    const std::size_t asked = server_.requests().size();
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_FALSE(ReadWholeFile(agent_.path()).has_value());
    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    EXPECT_TRUE(Contains(log.Lines(), "ERRO korvex-service version \"" + std::string(c.target) +
                                          "\" is refused: a signed release names a version"))
        << ::testing::PrintToString(log.Lines());
    const auto requests = server_.requests();
    for (std::size_t i = asked; i < requests.size(); ++i) {
      EXPECT_FALSE(requests[i].path.ends_with("ko-service.exe")) << "the binary was fetched";
    }
  }
}

// Metadata without a configuration file name costs that file alone: one
// error entry, and the agent is installed, and updated, without it.
TEST_F(UpdateCycle, AnEmptyConfigNameSkipsTheConfigurationFileAlone) {
  const auto offer = [this](const std::string& version) {
    binary_ = FakeAgent::BinaryWith({{"version", version}});
    server_.Handle("GET", kMetadataPath,
                   HttpResponse::Json(R"({"Download_url_v2":")" + server_.url(kBinaryRoute) +
                                      R"(","Filename":"ko-service.exe","Version":")" + version +
                                      R"(","Config_name":"","Config":{"api_url":"https://api.example/"}})"));
    binary_ = ServeRelease(server_, kBinaryRoute, binary_, version);
  };
  const std::string kSkipped =
      "ERRO no configuration file written for korvex-service: the metadata names none (Config_name is empty)";
  Ignore(RemoveFile(agent_.path()), "there may be none");
  for (const char* version : {"1.0.0", "2.0.0"}) {  // an install, then an update
    SCOPED_TRACE(version);
    offer(version);
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
    EXPECT_EQ(agent_.State("running"), "1");
    const auto lines = log.Lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("ERRO "); }), 1);
    EXPECT_TRUE(Contains(lines, kSkipped));
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"ko-service.exe", "korvex-service-updater.json",
                                               "korvex-service-updater.staging", "korvex-service-updater.state.json",
                                               "korvex-service-updater.status.json"}));
}

// The configuration is part of the release. An install that cannot write it
// takes its binary away again and registers nothing, so the next pass finds
// no agent and installs again; once the file can be written, it is.
TEST_F(UpdateCycle, AnInstallThatCannotWriteTheConfigurationLeavesNoAgent) {
  ASSERT_TRUE(RemoveFile(agent_.path()));
  BlockConfig();
  Offer("1.0.0");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    EXPECT_FALSE(ReadWholeFile(agent_.path()).has_value());
    const auto lines = log.Lines();
    EXPECT_TRUE(Contains(lines, "INFO no korvex-service detected. installing new one in version 1.0.0"));
    const auto errors = std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("ERRO "); });
    EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("ERRO error writing config: "); }))
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(Contains(lines, "INFO successfully installed ko-service.exe in version 1.0.0"));
    const auto status = LastPass();
    EXPECT_EQ(status.value("outcome", "?"), "failed");
    EXPECT_TRUE(status.value("error", "").starts_with("error writing config: ")) << status.dump();
    // Nothing installed: no version floor.
    EXPECT_EQ(ReadWholeFile(dir_.Join("korvex-service-updater.state.json")).value_or("").find("version_floor"),
              std::string::npos);
  }

  UnblockConfig();
  LogSink log;
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_TRUE(Contains(log.Lines(), "INFO successfully installed ko-service.exe in version 1.0.0"));
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), kConfigJson);
  EXPECT_EQ(agent_.State("running"), "1");
}

// An update that cannot write the configuration is no update: it rolls back
// to the old binary, registered and running, and the next pass tries again.
// Here the file turns into a directory after the backup, so neither the new
// configuration nor the old one can take its place: the old one stays in its
// backup.
TEST_F(UpdateCycle, AnUpdateThatCannotWriteTheConfigurationRollsBack) {
  Install("1.0.0", true);
  const std::string old_binary = *ReadWholeFile(agent_.path());
  Offer("2.0.0");
  bool blocked = false;
  at_pause_ = [&] {  // the update's pause before the old agent's stop
    if (!std::exchange(blocked, true)) BlockConfig();
  };
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  ASSERT_TRUE(blocked);
  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"stop", "stop", "uninstall", "stop", "uninstall", "stop",
                                                      "uninstall", "install", "start"}));
  EXPECT_TRUE(ReadWholeFile(agent_.path()) == old_binary);  // a binary: compared, not printed
  EXPECT_EQ(agent_.State("installed"), "1");
  EXPECT_EQ(agent_.State("running"), "1");
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json.bak")), "old config");
  std::vector<std::string> entries;
  for (const auto& line : log.Lines()) {
    if (line.starts_with("ERRO ") || line.starts_with("INFO restored") || line.starts_with("INFO successfully")) {
      entries.push_back(line.substr(0, line.find(": ")));
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"ERRO error writing config",
                                               "ERRO failed to update korvex-service. rolling back to previous version",
                                               "ERRO error on config restore",
                                               "INFO restored previous working version of korvex-service"}));
  const auto status = LastPass();
  EXPECT_EQ(status.value("outcome", "?"), "rolled_back");
  EXPECT_EQ(status.value("agent_version", ""), "1.0.0");
  // The pass's first error entry: the write's.
  EXPECT_TRUE(status.value("error", "").starts_with("error writing config: ")) << status.dump();

  UnblockConfig();
  LogSink next;
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_TRUE(Contains(next.Lines(), "INFO successfully updated korvex-service to version 2.0.0"));
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), kConfigJson);
  EXPECT_TRUE(ReadWholeFile(agent_.path()) == binary_);
}

// The rollback after a configuration that could not be written puts back
// both backups, the old configuration over whatever stands there, and
// registers and starts the old agent.
TEST_F(UpdateCycle, TheRollbackOfAFailedConfigurationWriteRestoresBothFiles) {
  Install("1.0.0", true);
  const std::string old_binary = *ReadWholeFile(agent_.path());
  const auto release = agent::AgentRelease::Make({.filename = "ko-service.exe",
                                                  .version = "2.0.0",
                                                  .config_name = "config.json",
                                                  .config = {.api_url = "https://api.example/"}},
                                                 dir_.path());
  ASSERT_TRUE(release.has_value());
  agent::AgentCommandLine agent(*release);
  // Between the backup and the write, the file turns into a directory.
  agent::AgentUpdate update(agent, *release, [this](std::chrono::milliseconds, std::stop_token) {
    BlockConfig();
    return true;
  });
  ASSERT_TRUE(update.Backup().result);
  auto binary = StagedFile::Create(agent_.path());
  ASSERT_TRUE(binary.has_value());
  const std::string new_binary = FakeAgent::BinaryWith({{"version", "2.0.0"}});
  ASSERT_TRUE(binary->Write(new_binary));

  agent_.ClearJournal();
  const agent::StepOutcome updated = update.Update(std::move(*binary));

  ASSERT_FALSE(updated.result);
  const std::string& error = updated.result.error().message();
  EXPECT_TRUE(error.starts_with("error writing config: ")) << error;
  ASSERT_EQ(updated.failures.size(), 1u);  // the result, once
  EXPECT_EQ(updated.failures[0].message(), error);
  EXPECT_TRUE(ReadWholeFile(agent_.path()) == new_binary);
  // The old agent's stop and uninstall, and nothing of the new one.
  EXPECT_EQ(agent_.Journal(), (std::vector<std::string>{"-service stop", "-service stop", "-service uninstall"}));

  UnblockConfig();
  ASSERT_TRUE(WriteWholeFile(dir_.Join("config.json"), "a stray file"));
  const agent::Rollback rollback = update.Restore();

  EXPECT_TRUE(rollback.failures.empty());
  EXPECT_TRUE(rollback.registered);
  EXPECT_TRUE(rollback.started);
  EXPECT_TRUE(rollback.binary_back);
  EXPECT_TRUE(ReadWholeFile(agent_.path()) == old_binary);
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), "old config");
  EXPECT_EQ(agent_.State("installed"), "1");
  EXPECT_EQ(agent_.State("running"), "1");
  EXPECT_FALSE(ReadWholeFile(dir_.Join("config.json.bak")).has_value());
  EXPECT_FALSE(ReadWholeFile(dir_.Join("ko-service.exe.bak")).has_value());
}

// Most Windows programs end their lines with CR LF: an agent that answers so
// is as current and as running as one that prints a bare line feed.
TEST_F(UpdateCycle, AnAgentThatAnswersInCrLfIsUpToDateAndRunning) {
  Install("2.0.0\r", true);
  agent_.SetState("status_output", "1\r\n");
  Offer("2.0.0");
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("INFO Release statement checked: ")) << lines[0];
  EXPECT_EQ(lines[1], "INFO korvex-service is up to date with version 2.0.0");
}

TEST_F(UpdateCycle, AFailedInstallLeavesNoRegisteredAgent) {
  ASSERT_TRUE(RemoveFile(agent_.path()));
  // No digest on the server: nothing is written, nothing registered.
  Offer("1.0.0");
  server_.Handle("GET", std::string(kBinaryRoute) + ".sha256", HttpResponse::Text(404, "none"));
  {
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_TRUE(ServiceCalls().empty());
    EXPECT_EQ(Files(), (std::vector<std::string>{"korvex-service-updater.json", "korvex-service-updater.staging",
                                                 "korvex-service-updater.status.json"}));
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& line) {
      return line.starts_with("ERRO error happened while downloading " + server_.url(kBinaryRoute) + ".sha256: ");
    }));
  }
  // Registration fails: the binary is removed again, so the next pass installs afresh.
  Offer("1.0.0", {{"fail", "install"}});
  {
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"stop", "uninstall", "install"}));
    EXPECT_FALSE(ReadWholeFile(agent_.path()).has_value());
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& line) {
      return line.starts_with("ERRO could not install service " + agent_.path() + ": ");
    }));
  }
}

TEST_F(UpdateCycle, AnUpdateWithoutAConfigurationBackupStillGoesAhead) {
  Install("1.0.0", true);
  ASSERT_TRUE(RemoveFile(dir_.Join("config.json")));
  Offer("2.0.0");
  LogSink log;
  EXPECT_TRUE(IsLongPause(Pass()));
  const auto lines = log.Lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) { return line.starts_with("ERRO error on config backup: "); }));
  EXPECT_TRUE(Contains(lines, "INFO successfully updated korvex-service to version 2.0.0"));
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), kConfigJson);
}

TEST_F(UpdateCycle, AnUnreachableBackendIsAskedAgainAfterFiveMinutes) {
  server_.Handle("GET", kMetadataPath, HttpResponse::Text(503, "down"));
  LogSink log;
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(Pass(), 300s);
  const auto lines = log.Lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("ERRO request was not OK"); }),
            3);
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST_F(UpdateCycle, MetadataThatNamesAFileOutsideTheInstallDirectoryWaitsFiveMinutes) {
  server_.Handle("GET", kMetadataPath,
                 HttpResponse::Json(R"({"Filename":"..\\..\\evil.exe","Version":"9.0.0"})"));
  LogSink log;
  EXPECT_EQ(Pass(), 300s);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().back().find("would lie outside the install directory"), std::string::npos);
}

TEST_F(UpdateCycle, AnUnreadableInstallPathWaitsFiveMinutes) {
  Offer("2.0.0");
  ASSERT_TRUE(registry_.DeleteKey("SOFTWARE\\Korvex"));
  LogSink log;
  EXPECT_EQ(Pass(), 300s);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back(), "ERRO " + SystemMessage(kErrorFileNotFound));
  EXPECT_TRUE(agent_.Journal().empty());
}

TEST(LongPause, FourToSixHoursDrawnFromTheClock) {
  const auto start = std::chrono::system_clock::now();
  std::vector<std::chrono::minutes> seen;
  for (int i = 0; i < 200; ++i) {
    const auto pause = LongPause(start + std::chrono::nanoseconds(i));
    EXPECT_GE(pause, 240min);
    EXPECT_LE(pause, 359min);
    if (std::ranges::find(seen, pause) == seen.end()) seen.push_back(pause);
  }
  EXPECT_GT(seen.size(), 20u) << "the extra minutes vary with the seed";
  EXPECT_EQ(LongPause(start), LongPause(start)) << "one seed, one pause";
}

}  // namespace
}  // namespace korvex::updater

namespace korvex::updater {
namespace {

// The status file after each kind of pass: its outcome, the agent's and
// the target's versions, the pass's first error and its times; the worker
// writes no next pass (the service does).
TEST_F(UpdateCycle, EachPassLeavesItsOutcomeInTheStatusFile) {
  const struct {
    const char* outcome;
    std::function<void()> arrange;
    const char* agent_version;  // "" for none in the file
    const char* target_version;
    const char* error;          // the start of the error; nullptr for none in the file
  } kCases[] = {
      {"installed", [this] { ASSERT_TRUE(RemoveFile(agent_.path())); Offer("2.0.0"); },
       "2.0.0", "2.0.0", nullptr},
      {"updated", [this] { Install("1.0.0", true); Offer("2.0.0"); }, "2.0.0", "2.0.0", nullptr},
      {"current", [this] { Install("2.0.0", true); Offer("2.0.0"); }, "2.0.0", "2.0.0", nullptr},
      {"started", [this] { Install("2.0.0", false); Offer("2.0.0"); }, "2.0.0", "2.0.0", nullptr},
      {"rolled_back",
       [this] {
         Install("1.0.0", true);
         Offer("2.0.0", {{"status_output", "0"}});
       },
       "1.0.0", "2.0.0", "health check of korvex-service 2.0.0 failed: it stopped running within 120 s"},
      {"rolled_back",
       [this] {
         Install("1.0.0", true);
         Offer("2.0.0", {{"fail", "start"}});
       },
       "1.0.0", "2.0.0", "failed to start service: korvex service command \"-service start\" exited with status 1"},
      {"skipped",
       [this] {
         Install("1.0.0", true);
         Offer("2.0.0", {{"status_output", "0"}});
         ASSERT_TRUE(IsLongPause(Pass()));  // its health check fails: skipped next
       },
       "1.0.0", "2.0.0", nullptr},
      {"failed",
       [this] {
         Install("1.0.0", true);
         Offer("2.0.0", {}, Sha256Hex("other bytes"));
       },
       "1.0.0", "2.0.0", "error with file integrity"},
      {"failed",
       [this] {
         ASSERT_TRUE(RemoveFile(agent_.path()));
         Offer("2.0.0", {{"fail", "start"}});
       },
       "", "2.0.0", "could not start service "},
      {"failed", [this] { server_.Handle("GET", kMetadataPath, HttpResponse::Text(503, "down")); }, "",
       "", "request was not OK for "},
      {"refused",
       [this] {
         Install("1.0.0", true);
         Offer("2.0.0");
         ASSERT_TRUE(korvex::testing::OpenToEveryone(dir_.path()));
       },
       "", "2.0.0", "nothing is run from "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.outcome) + (c.error ? std::string(": ") + c.error : std::string()));
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.state.json")), "a case may leave none");
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.status.json")), "a case may leave none");
    c.arrange();
    const std::string before = FormatUtc(std::chrono::system_clock::now());
    Pass();  // the pauses are other tests' concern
    const std::string after = FormatUtc(std::chrono::system_clock::now());

    const auto bytes = ReadWholeFile(dir_.Join("korvex-service-updater.status.json"));
    ASSERT_TRUE(bytes.has_value());
    const auto status = json::Value::parse(*bytes);
    EXPECT_EQ(status.value("updater_version", "?"), "9.8.7");
    EXPECT_FALSE(status.contains("next_pass"));
    const auto& pass = status.at("pass");
    EXPECT_EQ(pass.value("outcome", "?"), c.outcome);
    EXPECT_EQ(pass.value("agent_version", ""), c.agent_version);
    EXPECT_EQ(pass.contains("agent_version"), *c.agent_version != '\0');
    EXPECT_EQ(pass.value("target_version", ""), c.target_version);
    if (c.error == nullptr) {
      EXPECT_FALSE(pass.contains("error")) << pass.dump();
    } else {
      EXPECT_TRUE(pass.value("error", "").starts_with(c.error)) << pass.dump();
    }
    // RFC 3339 in UTC to the second compares as text.
    const std::string started = pass.value("started", ""), ended = pass.value("ended", "");
    EXPECT_LE(before, started);
    EXPECT_LE(started, ended);
    EXPECT_LE(ended, after);
  }
}

// Another updater holding the pass: this one does nothing and says so.
TEST_F(UpdateCycle, APassAnotherUpdaterHoldsIsRecordedAsLocked) {
  Install("1.0.0", true);
  Offer("2.0.0");
  // The lock's holder is another thread: a Windows mutex is its owner's to
  // take again.
  std::promise<void> taken, done;
  std::thread holder([&] {
    auto lock = PassLock::TryAcquire(dir_.path());
    EXPECT_TRUE(lock && *lock);
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  EXPECT_EQ(Pass(), 300s);
  done.set_value();
  holder.join();

  const auto status = json::Value::parse(*ReadWholeFile(dir_.Join("korvex-service-updater.status.json")));
  EXPECT_EQ(status.at("pass").value("outcome", "?"), "locked");
  EXPECT_FALSE(status.at("pass").contains("error"));
  EXPECT_EQ(agent_.Journal(), std::vector<std::string>{});
}

// The release's statement served signed by the build's key, changed by
// `change` first.
void ServeStatementWith(HttpTestServer& server, const std::string& binary, const std::string& version,
                        const std::function<void(release::Statement&)>& change) {
  release::Statement statement = korvex::testing::StatementOf(binary, version, kBinaryRoute);
  change(statement);
  const std::string bytes = release::EncodeStatement(statement);
  korvex::testing::ServeStatement(server, kBinaryRoute, bytes, korvex::testing::ReleaseSigner::BuildKey().Sign(bytes));
}

// Only the bytes the updater put in place run under the agent's name: a
// binary changed since, or one the record does not name, is not run at all
// and counts as no agent, which the verified release replaces.
TEST_F(UpdateCycle, ABinaryChangedSinceItWasInstalledIsNotRunAndIsReplaced) {
  const struct {
    const char* what;
    std::function<void(const std::string& binary, const std::string& dir)> spoil;
    std::string error;
  } kCases[] = {
      {"other bytes under the name",
       [](const std::string& binary, const std::string&) {
         ASSERT_TRUE(WriteWholeFile(binary, FakeAgent::BinaryWith({{"version", "2.0.0"}, {"origin", "x"}})));
       },
       "ERRO korvex-service's binary " + agent_.path() + " was changed since it was installed: its SHA-256 is "},
      {"a record of another file",
       [](const std::string&, const std::string& dir) {
         ASSERT_TRUE(korvex::testing::RecordAsInstalled(dir, "config.json"));
       },
       "ERRO korvex-service's binary " + agent_.path() + " is not the one the updater installed (config.json)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("1.0.0", true);
    c.spoil(agent_.path(), dir_.path());
    Offer("2.0.0");
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    const auto lines = log.Lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(c.error); }))
        << ::testing::PrintToString(lines);
    // Nothing ran the spoilt bytes: every call is the verified release's.
    for (const auto& line : agent_.Journal()) EXPECT_TRUE(line.starts_with("-service")) << line;
    EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
    EXPECT_TRUE(Contains(lines, "INFO successfully installed ko-service.exe in version 2.0.0"));
    EXPECT_EQ(StateBesideTheRecord(), R"({"failed_versions":{},"version_floor":"2.0.0"})");
    Ignore(RemoveFile(dir_.Join("korvex-service-updater.state.json")), "the next case starts afresh");
  }
}

// A host from before the record: the binary found is trusted once (where
// the build pins a publisher, only when it passes the pin; else with a
// warning) and recorded; its version then seeds the floor, so that an
// older signed release is refused although the host never installed one.
TEST_F(UpdateCycle, AnUnrecordedAgentIsTrustedOnceAndSeedsTheFloor) {
  const bool pinned = !BuiltInReleaseTrust().publisher_root.empty();
  if (pinned) {
    // Unsigned, it fails the pin: not run, and replaced as no agent.
    Install("2.0.0", true);
    ASSERT_TRUE(RemoveFile(dir_.Join("korvex-service-updater.state.json")));
    Offer("2.0.0");
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& l) {
      return l.starts_with("ERRO korvex-service's binary " + agent_.path() +
                           " is not run: the updater has no record of it: ");
    })) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  }
  Install("2.0.0", true);
  ASSERT_TRUE(WriteWholeFile(agent_.path(), korvex::testing::PublisherSigned(*ReadWholeFile(agent_.path()))));
  ASSERT_TRUE(RemoveFile(dir_.Join("korvex-service-updater.state.json")));
  Offer("2.0.0");
  {
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    EXPECT_EQ(Contains(log.Lines(), "WARN the updater has no record of korvex-service's binary " + agent_.path() +
                                        ": trusting it as found, once"),
              !pinned)
        << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(agent_.Journal().empty() || agent_.Journal().front() == "-version");
  }
  EXPECT_EQ(StateBesideTheRecord(), R"({"failed_versions":{},"version_floor":"2.0.0"})");

  // Trusted once: the next pass says nothing of it.
  Offer("2.0.0");
  {
    LogSink log;
    EXPECT_TRUE(IsLongPause(Pass()));
    for (const auto& line : log.Lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
  }

  // No agent now, and a signed 1.0.0 offered: below the seeded floor.
  ASSERT_TRUE(RemoveFile(agent_.path()));
  agent_.SetState("installed", "0");
  agent_.SetState("running", "0");
  Offer("1.0.0");
  LogSink log;
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_TRUE(Contains(log.Lines(), "ERRO korvex-service version 1.0.0 is refused: it is older than version 2.0.0, "
                                    "the version floor of this host's signed releases"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(ReadWholeFile(agent_.path()).has_value());
}

// A statement that names the agent's configuration binds it: a metadata
// configuration other than the one signed is refused before anything of
// the release runs; the one signed is installed.
TEST_F(UpdateCycle, TheConfigurationIsTheOneThePublisherSigned) {
  const std::string signed_config = R"({"api_url":"https://api.example/x?a=1\u0026b=\u003c2\u003e"})";
  const struct {
    const char* what;
    std::string name;
    std::string bytes;
    bool installs;
  } kCases[] = {
      {"as signed", "config.json", signed_config, true},
      {"another address", "config.json", R"({"api_url":"https://elsewhere.example/"})", false},
      {"another file", "other.json", signed_config, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Ignore(RemoveFile(agent_.path()), "there may be none");
    Ignore(RemoveFile(dir_.Join("config.json")), "there may be none");
    agent_.SetState("installed", "0");
    agent_.SetState("running", "0");
    Offer("2.0.0");
    ServeStatementWith(server_, binary_, "2.0.0", [&](release::Statement& statement) {
      statement.config = release::StatedConfig{.name = c.name, .sha256 = korvex::testing::Sha256Of(c.bytes)};
    });
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    const auto lines = log.Lines();
    EXPECT_EQ(ReadWholeFile(agent_.path()).has_value(), c.installs) << ::testing::PrintToString(lines);
    if (c.installs) {
      EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), signed_config);
    } else {
      EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.starts_with("ERRO error with the release statement: ");
      })) << ::testing::PrintToString(lines);
      EXPECT_FALSE(ReadWholeFile(dir_.Join("config.json")).has_value());
      EXPECT_TRUE(agent_.Journal().empty()) << "something of the release ran";
    }
  }
}

// A statement past its expiry: the backend may be serving an old release.
// Nothing is installed or updated, the agent keeps running as it was, and
// the status file says since when.
TEST_F(UpdateCycle, AnExpiredStatementInstallsAndUpdatesNothing) {
  const auto expired = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "an older agent" : "no agent");
    Ignore(RemoveFile(agent_.path()), "there may be none");
    if (installed) {
      Install("1.0.0", true);
    } else {
      agent_.SetState("installed", "0");
      agent_.SetState("running", "0");
    }
    const auto before = ReadWholeFile(agent_.path());
    Offer("2.0.0");
    ServeStatementWith(server_, binary_, "2.0.0", [&](release::Statement& statement) { statement.expires = expired; });
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_EQ(ReadWholeFile(agent_.path()), before);
    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
    EXPECT_TRUE(Contains(log.Lines(), "WARN error with the release statement: it expired at 2023-11-14T22:13:20Z: "
                                      "the backend may be serving an old release; nothing is installed or updated"))
        << ::testing::PrintToString(log.Lines());
    const auto pass = LastPass();
    EXPECT_EQ(pass.value("outcome", "?"), "stale") << pass.dump();
    EXPECT_EQ(pass.value("stale_since", "?"), "2023-11-14T22:13:20Z");
  }
}

}  // namespace
}  // namespace korvex::updater
