// The real executable's pass worker (-pass DIR) reports what an operator
// must know to the event log, each kind with its ID and type, and leaves
// the pass's record in the status file. Under Wine the entries are read
// from Wine's own trace of ReportEventW, on Linux from the diagnostic
// stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/path.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/event_trace.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

class EventLogPass : public ::testing::Test {
 public:  // the cases' table reaches in
  // A new install directory, recorded in the registry.
  void Fresh() {
    install_ = std::make_unique<TempDir>();
    ASSERT_TRUE(registry_.SeedInstallPath(install_->path()));
  }

  // The backend offers 2.0.0 (its binary with `baked` settings); the health
  // check lasts a second, so a pass takes no longer than that.
  void Offer(std::vector<std::pair<std::string, std::string>> baked = {}) {
    backend_ = std::make_unique<HttpTestServer>();
    ASSERT_TRUE(WriteWholeFile(install_->Join("korvex-service-updater.json"),
                               R"({"api_url":")" + backend_->url("/") + R"(","health_check_seconds":1})"));
    OfferAgent(*backend_, "2.0.0", std::move(baked));
  }

  void InstallOldAgent() {
    FakeAgent agent(install_->path(), "ko-service.exe");
    ASSERT_TRUE(WriteWholeFile(agent.path(), FakeAgent::BinaryWith({{"version", "1.0.0"}})));
    ASSERT_TRUE(WriteWholeFile(install_->Join("config.json"), "old config"));
    agent.SetState("installed", "1");
    agent.SetState("running", "1");
    ASSERT_TRUE(RecordAsInstalled(install_->path(), "ko-service.exe"));
  }

  // One pass of the real worker; its standard error.
  std::string RunPass() {
    // A guard, not a goal.
    return RunTracingEvents(BinaryPath(KORVEX_UPDATER_TARGET), {"-pass", install_->path()},
                            scratch_.Join("stderr.txt"), std::chrono::seconds(120));
  }

  json::Value Pass() const {
    const auto bytes = ReadWholeFile(install_->Join("korvex-service-updater.status.json"));
    EXPECT_TRUE(bytes.has_value());
    auto status = json::Value::parse(bytes.value_or("{}"));
    EXPECT_EQ(status.value("updater_version", "?"), "1.13.1");
    return status.value("pass", json::Value::object());
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  std::unique_ptr<TempDir> install_;
  TempDir scratch_;
  std::unique_ptr<HttpTestServer> backend_;
};

TEST_F(EventLogPass, EachPassReportsItsNewsWithItsIdAndType) {
  const struct {
    const char* what;
    std::function<void(EventLogPass&)> arrange;
    std::vector<ReportedEvent> events;  // texts compared up to their length
    const char* outcome;
  } kCases[] = {
      {"install", [](EventLogPass& t) { t.Offer(); },
       {{1100, "information", "successfully installed ko-service.exe in version 2.0.0"}}, "installed"},
      {"update",
       [](EventLogPass& t) {
         t.InstallOldAgent();
         t.Offer();
       },
       {{1101, "information", "successfully updated korvex-service to version 2.0.0"}}, "updated"},
      {"rollback after a failed health check",
       [](EventLogPass& t) {
         t.InstallOldAgent();
         t.Offer({{"status_output", "0"}});
       },
       {{1200, "warning", "health check of korvex-service 2.0.0 failed: it stopped running within 1 s"},
        {1102, "information", "korvex-service was rolled back to version 1.0.0"}},
       "rolled_back"},
      {"refused release",
       [](EventLogPass& t) {
         t.InstallOldAgent();
         t.Offer();
         t.backend_->Handle("GET", kDigestRoute, HttpResponse::Text(200, Sha256Hex("other bytes")));
       },
       {{1302, "error", "error with file integrity"}}, "failed"},
      {"skip of the version that failed its health check",
       [](EventLogPass& t) {
         t.InstallOldAgent();
         t.Offer({{"status_output", "0"}});
         (void)t.RunPass();
       },
       {{1201, "warning",
         "korvex-service version 2.0.0 failed its health check within the last 24 hours; keeping 1.0.0"}},
       "skipped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    c.arrange(*this);
    const std::string err = RunPass();

    auto events = ReportedEvents(err);
    ASSERT_EQ(events.size(), c.events.size()) << err;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].id, c.events[i].id) << events[i].text;
      EXPECT_EQ(events[i].type, c.events[i].type) << events[i].text;
      EXPECT_TRUE(events[i].text.starts_with(c.events[i].text)) << events[i].text;
    }
    const auto pass = Pass();
    EXPECT_EQ(pass.value("outcome", "?"), c.outcome) << pass.dump();
    EXPECT_EQ(pass.value("target_version", "?"), "2.0.0");
  }
}

// A backend's Version with a line feed and an escape sequence is text from
// outside: it reaches the log file, the event log and the status file, but
// forges no log line there and colours no console. (A signed release names
// a version, so this one is refused, and its refusal shows the text.)
TEST_F(EventLogPass, AVersionWithControlsForgesNoLineAnywhere) {
  Fresh();
  backend_ = std::make_unique<HttpTestServer>();
  ASSERT_TRUE(WriteWholeFile(install_->Join("korvex-service-updater.json"),
                             R"({"api_url":")" + backend_->url("/") + R"(","health_check_seconds":1})"));
  const std::string version = "2.0.0\n2025-08-26 14:19:33 [ERRO] forged\x1b[31m";
  const std::string escaped = R"(2.0.0\n2025-08-26 14:19:33 [ERRO] forged\x1b[31m)";
  backend_->Handle("GET", kMetadataPath,
                   HttpResponse::Json(R"({"Download_url_v2":")" + backend_->url(kAgentRoute) +
                                      R"(","Filename":"ko-service.exe",)"
                                      R"("Version":"2.0.0\n2025-08-26 14:19:33 [ERRO] forged\u001b[31m",)"
                                      R"("Config_name":"config.json","Config":{"api_url":"https://api.example"}})"));
  ServeRelease(*backend_, kAgentRoute, FakeAgent::BinaryWith({{"version", "2.0.0"}}), version);
  const std::string err = RunPass();

  const std::string log = ReadWholeFile(JoinPath({install_->path(), "logs", "updater", "log.txt"})).value_or("");
  const std::vector<std::string> messages = Messages(log, /*console=*/false);
  for (const std::string& message : messages) EXPECT_FALSE(message.starts_with("<raw:")) << message;
  const std::string refusal =
      "korvex-service version \"" + escaped + "\" is refused: a signed release names a version";
  EXPECT_NE(std::ranges::find(messages, "ERRO " + refusal), messages.end()) << "\nlog:\n" << log;
  EXPECT_EQ(std::ranges::count_if(messages, [](const std::string& m) { return m.find("forged") != m.npos; }), 1)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  const auto events = ReportedEvents(err);
  ASSERT_EQ(events.size(), 1u) << err;
  EXPECT_EQ(events[0].id, 1302u);
  EXPECT_EQ(events[0].text, refusal);

  // JSON escapes the controls itself: the file holds the version as sent.
  const std::string status = ReadWholeFile(install_->Join("korvex-service-updater.status.json")).value_or("");
  EXPECT_EQ(status.find_first_of("\r\x1b"), std::string::npos) << status;
  EXPECT_EQ(status.find('\n'), status.size() - 1) << status;
  EXPECT_EQ(Pass().value("target_version", "?"), version);
  EXPECT_EQ(Pass().value("outcome", "?"), "failed");
}

}  // namespace
}  // namespace korvex::testing
