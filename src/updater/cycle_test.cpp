// The update cycle against the test backend and the fake agent: the pass's
// branches, the agent commands they run (the agent's journal), the files
// left in the install directory, and the pauses chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::HttpResponse;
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
    updater_.StartTask();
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
    server_.Handle("GET", kBinaryRoute, HttpResponse::Text(200, binary_, "application/octet-stream"));
    server_.Handle("GET", std::string(kBinaryRoute) + ".sha256",
                   HttpResponse::Text(200, digest.empty() ? Sha256Hex(binary_) : digest));
  }

  // An agent of this version already installed (and its configuration).
  void Install(const std::string& version, bool running, Settings baked = {}) {
    baked.emplace_back("version", version);
    ASSERT_TRUE(WriteWholeFile(agent_.path(), FakeAgent::BinaryWith(baked)));
    ASSERT_TRUE(WriteWholeFile(dir_.Join("config.json"), "old config"));
    agent_.SetState("installed", "1");
    agent_.SetState("running", running ? "1" : "0");
  }

  std::chrono::milliseconds Pass() {
    agent_.ClearJournal();
    return updater_.RunPass();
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
      if (!entry.name.starts_with("fake-agent-")) names.push_back(entry.name);
    }
    std::ranges::sort(names);
    return names;
  }

  static bool IsLongPause(std::chrono::milliseconds pause) { return pause >= 240min && pause <= 359min; }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir dir_;
  HttpTestServer server_;
  FakeAgent agent_{dir_.path(), "ko-service.exe"};
  Updater updater_{dir_.path(), false, [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); }};
  std::vector<std::chrono::milliseconds> pauses_;
  std::string binary_;
};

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
  EXPECT_EQ(Files(), (std::vector<std::string>{"config.json", "ko-service.exe", "ko-service.exe.sha256",
                                               "korvex-service-updater.json"}));
}

TEST_F(UpdateCycle, AnOlderAgentIsUpdatedAndItsBackupsRemoved) {
  Install("1.0.0", true);
  Offer("2.0.0");
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"stop", "stop", "uninstall", "stop", "uninstall", "install",
                                                      "start"}));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{1s}) << "update waits a second first";
  EXPECT_EQ(ReadWholeFile(agent_.path()), binary_);
  EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), kConfigJson);
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  EXPECT_TRUE(Contains(lines, "INFO new korvex-service found. updating from 1.0.0 to 2.0.0"));
  EXPECT_TRUE(Contains(lines, "INFO successfully updated korvex-service to version 2.0.0"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"config.json", "ko-service.exe", "ko-service.exe.sha256",
                                               "korvex-service-updater.json"}));

  // The next pass finds it current and running.
  LogSink next;
  EXPECT_TRUE(IsLongPause(Pass()));
  EXPECT_TRUE(ServiceCalls().empty());
  EXPECT_EQ(next.Lines(), std::vector<std::string>{"INFO korvex-service is up to date with version 2.0.0"});
}

TEST_F(UpdateCycle, AFailedUpdateRollsBackToTheOldAgent) {
  const struct {
    const char* what;
    Settings baked;
    bool wrong_digest;
  } kCases[] = {
      {"the new binary fails its digest", {}, true},
      {"the new agent cannot register", {{"fail", "install"}}, false},
      {"the new agent does not start", {{"fail", "start"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Install("1.0.0", true);
    const std::string old_binary = *ReadWholeFile(agent_.path());
    Offer("2.0.0", c.baked, c.wrong_digest ? Sha256Hex("something else") : "");
    LogSink log;

    EXPECT_TRUE(IsLongPause(Pass()));

    EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
    EXPECT_EQ(ReadWholeFile(dir_.Join("config.json")), "old config");
    EXPECT_EQ(agent_.State("installed"), "1");
    EXPECT_EQ(agent_.State("running"), "1");
    const auto lines = log.Lines();
    EXPECT_TRUE(Contains(lines, "ERRO failed to update korvex-service. rolling back to previous version"));
    EXPECT_TRUE(Contains(lines, "INFO restored previous working version of korvex-service"));
    const auto files = Files();
    EXPECT_EQ(std::ranges::count_if(files, [](const std::string& f) { return f.ends_with(".bak"); }), 0);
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

  EXPECT_EQ(Pass(), 300s);

  EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
  EXPECT_EQ(ReadWholeFile(agent_.path()), old_binary);
  EXPECT_EQ(agent_.State("running"), "1");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO new korvex-service found. updating from 1.0.0 to 2.0.0");
  EXPECT_TRUE(lines[1].starts_with("ERRO error on binary backup: ")) << lines[1];
  EXPECT_EQ(server_.requests().size(), 1u);  // the metadata alone: nothing downloaded
}

// A backup that could not be copied back is the last good agent there is: it
// stays, and the rollback does not claim a restored version.
TEST_F(UpdateCycle, ABackupThatCannotBeCopiedBackIsKept) {
  Install("1.0.0", true);
  Offer("2.0.0");
  // Every staged write of the binary needs this name: the download fails,
  // and so does the copy back.
  ASSERT_TRUE(MakeDirectories(dir_.Join("ko-service.exe.partial")));
  LogSink log;

  EXPECT_TRUE(IsLongPause(Pass()));

  const auto lines = log.Lines();
  EXPECT_TRUE(Contains(lines, "ERRO failed to update korvex-service. rolling back to previous version"));
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("ERRO error on binary restore: "); }));
  EXPECT_FALSE(Contains(lines, "INFO restored previous working version of korvex-service"));
  EXPECT_TRUE(ReadWholeFile(dir_.Join("ko-service.exe.bak")).has_value());
  EXPECT_FALSE(ReadWholeFile(dir_.Join("config.json.bak")).has_value());  // copied back, so deleted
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
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "INFO korvex-service is up to date with version 2.0.0");
    EXPECT_EQ(Contains(lines, "INFO starting korvex-service"), !c.calls.empty());
  }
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
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO korvex-service is up to date with version 2.0.0"});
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
    EXPECT_EQ(Files(), std::vector<std::string>{"korvex-service-updater.json"});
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
