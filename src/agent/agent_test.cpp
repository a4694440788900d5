#include "agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "support/fake_agent.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace korvex::updater {
namespace {

using korvex::testing::FakeAgent;
using korvex::testing::LogSink;
using korvex::testing::RegistrySandbox;
using korvex::testing::TempDir;

class KorvexServiceControl : public ::testing::Test {
 protected:
  KorvexServiceControl() : agent_(dir_.path(), "ko-service.exe") {
    service_.Dir = dir_.path();
    service_.ExecPath = agent_.path();
  }

  // Waits until the agent has journaled the call (a bounded wait).
  bool AgentReceived(const std::string& call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : agent_.Journal()) {
        if (line == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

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

  service_.ExecPath = dir_.Join("missing.exe");
  const auto missing = service_.controlKorvexService("stop");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrorFileNotFound)) << missing.error().message();
}

TEST_F(KorvexServiceControl, StopKillsTheCommandInFlightAndTheStepSeesAFailure) {
  agent_.SetState("installed", "1");
  agent_.SetState("hang", "start");
  Status result;
  std::thread update_task([&] { result = service_.controlKorvexService("start"); });
  ASSERT_TRUE(AgentReceived("-service start"));

  Updater updater(dir_.path(), dir_.Join("updater.exe"), /*interactive=*/false);
  updater.KorvexService.store(std::shared_ptr<KorvexService>(&service_, [](KorvexService*) {}));
  EXPECT_TRUE(updater.Stop().has_value());
  update_task.join();
  EXPECT_FALSE(result.has_value());
  // The finished command stays the last one; killing it again is harmless.
  service_.killLastCommand();
  // No agent command starts once stopping: it would outlive the process.
  agent_.ClearJournal();
  const auto refused = service_.controlKorvexService("stop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("the updater is stopping"), std::string::npos);
  EXPECT_TRUE(agent_.Journal().empty());
}

TEST_F(KorvexServiceControl, IsRunningOnlyForAOneAlone) {
  const struct {
    const char* output;
    const char* fail;
    bool running;
  } kCases[] = {
      {"1\n", "", true},   {" 1 \t\n", "", true}, {"1\r\n", "", false}, {"0\n", "", false},
      {"2\n", "", false}, {"11\n", "", false},    {"", "", false},      {"1\n", "status", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.output)) + " fail=" + c.fail);
    agent_.SetState("status_output", c.output);
    agent_.SetState("fail", c.fail);
    LogSink log;
    EXPECT_EQ(service_.isRunning(), c.running);
    const auto lines = log.Lines();
    EXPECT_EQ(!lines.empty(), std::string_view(c.fail) == "status");
    if (!lines.empty()) EXPECT_TRUE(lines[0].starts_with("ERRO error reading korvex-service status: ")) << lines[0];
  }
}

TEST(UpdaterStop, BeforeAnyAgentCommandKillsNothing) {
  TempDir dir;
  Updater updater(dir.path(), dir.Join("updater.exe"), /*interactive=*/false);
  EXPECT_TRUE(updater.Stop().has_value());  // no KorvexService yet
  updater.KorvexService.store(std::make_shared<KorvexService>());
  EXPECT_TRUE(updater.Stop().has_value());  // no command yet
}

class KorvexServiceMetaData : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registry_.SeedInstallPath(dir_.path())); }

  static api::ComponentMetaData Backend() {
    return {.Download_url = "https://backend/dl/ko-service-2.3.0.exe",
            .Download_url_v2 = "https://backend/dl/v2/ko-service-2.3.0.exe",
            .Filename = "ko-service.exe",
            .Version = "2.3.0",
            .Config_name = "ko-service.json",
            .Config = {"https://api.example/"}};
  }

  RegistrySandbox registry_;
  TempDir dir_;
  KorvexService service_;
};

TEST_F(KorvexServiceMetaData, Overrides) {
  struct Case {
    const char* name;
    std::optional<std::string> version_json;  // nothing: no file
    std::string url;                          // expected Download_url and _v2; "backend": unchanged
    std::string filename;
    std::string version;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "backend", "ko-service.exe", "2.3.0"},
      {"path example",
       R"({"korvex_service":{"base_download_path":"https://dl.example.com/agents","version":"2.4.0",)"
       R"("cluster":"prod","service_name":"ko-service.exe"}})",
       "https://dl.example.com/agents/prod/2.4.0/ko-service.exe", "ko-service.exe", "2.4.0"},
      {"any key case, extra keys, query and fragment kept, path escaped",
       R"({"KORVEX_SERVICE":{"Base_Download_Path":"https://u:p@h:8443/a/b/?x=1#f","VERSION":"2.5.0",)"
       R"("Service_Name":"new agent.exe","zzz":[1]},"other":1} trailing garbage)",
       "https://u:p@h:8443/a/b/2.5.0/new%20agent.exe?x=1#f", "new agent.exe", "2.5.0"},
      {"empty cluster, dot segments and duplicate slashes",
       R"({"korvex_service":{"base_download_path":"https://h/a/../b//c/./","cluster":"","version":"1.0.0",)"
       R"("service_name":"ko.exe"}})",
       "https://h/b/c/1.0.0/ko.exe", "ko.exe", "1.0.0"},
      {"empty base path gives a relative address",
       R"({"korvex_service":{"cluster":"prod","version":"2.4.0","service_name":"ko.exe"}})",
       "prod/2.4.0/ko.exe", "ko.exe", "2.4.0"},
      {"host only", R"({"korvex_service":{"base_download_path":"http://h","version":"3.0.0","service_name":"k"}})",
       "http://h/3.0.0/k", "k", "3.0.0"},
      {"{} blanks the four fields", "{}", "", "", ""},
      {"null members blank them too", R"({"korvex_service":{"version":null}})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = JoinPath({dir_.path(), "version.json"});
    if (c.version_json) {
      ASSERT_TRUE(korvex::testing::WriteWholeFile(file, *c.version_json));
    } else {
      (void)RemoveFile(file);
    }
    LogSink sink;
    ASSERT_TRUE(service_.SetMetaData(Backend()).has_value());
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{});

    api::ComponentMetaData expected = Backend();
    if (c.url != "backend") expected.Download_url = expected.Download_url_v2 = c.url;
    expected.Filename = c.filename;
    expected.Version = c.version;
    EXPECT_EQ(service_.MetaData, expected);
    EXPECT_EQ(service_.Dir, dir_.path());
    // An empty file name leaves the install directory itself.
    EXPECT_EQ(service_.ExecPath, c.filename.empty() ? JoinPath({dir_.path()}) : dir_.Join(c.filename));
  }
}

TEST_F(KorvexServiceMetaData, BrokenOverrideLogsAWarningAndKeepsTheBackendsValues) {
  struct Case {
    std::string version_json;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' where a JSON value should begin"},
      {"<html>", "invalid character '<' where a JSON value should begin"},
      {R"({"korvex_service":{"version":2}})",
       "JSON number cannot be read as field CustomVersions.korvex_service.version, a string"},
      {R"({"korvex_service":"x"})",
       "JSON string cannot be read as field CustomVersions.korvex_service, a CustomServiceVersion"},
      {R"({"korvex_service":{"base_download_path":":x"}})", R"(invalid URL ":x": the scheme before ":" is empty)"},
      {R"({"korvex_service":{"base_download_path":"http://h:x/"}})", R"(invalid URL "http://h:x/": port "x" is not a number)"},
      // The name becomes a file in the install directory: one plain name only.
      {R"({"korvex_service":{"service_name":"../evil.exe"}})", R"("service_name" "../evil.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"..\\evil.exe"}})",
       R"("service_name" "..\\evil.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"C:evil.exe"}})", R"("service_name" "C:evil.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"sub/ko.exe"}})", R"("service_name" "sub/ko.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":".."}})", R"("service_name" ".." is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"."}})", R"("service_name" "." is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"a\u0000b"}})", R"("service_name" "a\x00b" is not a plain file name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_json);
    ASSERT_TRUE(korvex::testing::WriteWholeFile(dir_.Join("version.json"), c.version_json));
    LogSink sink;
    ASSERT_TRUE(service_.SetMetaData(Backend()).has_value());
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{"WARN Failed loading custom version data: " + c.error});
    EXPECT_EQ(service_.MetaData, Backend());
    EXPECT_EQ(service_.ExecPath, dir_.Join("ko-service.exe"));
  }
}

TEST_F(KorvexServiceMetaData, BackendNamesMustStayInsideTheInstallDirectory) {
  ASSERT_TRUE(service_.SetMetaData(Backend()).has_value());
  for (const char* name : {"../x.exe", "..\\x.exe", "a/../../x.exe", "C:\\Windows\\x.exe", "C:x.exe", "/etc/x",
                           "\\\\host\\share\\x.exe", "ko.exe:stream", ".."}) {
    for (const bool config_name : {false, true}) {
      SCOPED_TRACE(std::string(name) + (config_name ? " as Config_name" : " as Filename"));
      api::ComponentMetaData hostile = Backend();
      (config_name ? hostile.Config_name : hostile.Filename) = name;
      hostile.Version = "9.9.9";
      const auto result = service_.SetMetaData(hostile);
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message().find("outside the install directory"), std::string::npos)
          << result.error().message();
      EXPECT_EQ(service_.MetaData, Backend());  // unchanged
      EXPECT_EQ(service_.ExecPath, dir_.Join("ko-service.exe"));
      EXPECT_EQ(service_.Dir, dir_.path());
    }
  }
  // A subdirectory inside it is fine.
  api::ComponentMetaData nested = Backend();
  nested.Filename = "bin/../bin/ko.exe";
  ASSERT_TRUE(service_.SetMetaData(nested).has_value());
  EXPECT_EQ(service_.ExecPath, JoinPath({dir_.path(), "bin", "ko.exe"}));
}

TEST(KorvexServiceMetaDataMissingInstallDirectory, NoOverrideAndNoMessage) {
  RegistrySandbox registry;
  TempDir dir;
  const std::string missing = dir.Join("not there");
  ASSERT_TRUE(registry.SeedInstallPath(missing));
  KorvexService service;
  LogSink sink;
  ASSERT_TRUE(service.SetMetaData({.Filename = "ko.exe", .Version = "1.0.0"}).has_value());
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{});
  EXPECT_EQ(service.ExecPath, JoinPath({missing, "ko.exe"}));
}

TEST(KorvexServiceMetaDataNoInstallPath, FailsAndChangesNothing) {
  RegistrySandbox registry;  // no InstallPath
  KorvexService service;
  service.Dir = "before";
  EXPECT_FALSE(service.SetMetaData({.Filename = "ko.exe"}).has_value());
  EXPECT_EQ(service.Dir, "before");
  EXPECT_FALSE(service.MetaData.has_value());
}

}  // namespace
}  // namespace korvex::updater
