/*
 * Drives Agent through its public calls and checks results, error texts, log lines and the record
 * it keeps. The command tests run a fake agent program from a temporary directory: state set on it
 * beforehand decides how it behaves, and its journal shows which calls reached it. The metadata
 * tests start no process; they write "version.json" into the directory, call SetMetadata and
 * compare the kept record. A LogSink has to exist before the call whose lines it is to catch.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "base/utf8_path.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/temp_dir.h"

namespace korvex::agent {
namespace {

using korvex::testing::FakeAgent;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::TempDir;

// Runs real child processes: Agent starts the fake program through exec_path(), so Control and
// IsRunning take their normal way, waiting and killing included.
class AgentControl : public ::testing::Test {
 protected:
  // The fake and the metadata below must name the same file in the same directory, or Agent would
  // start something other than the fake.
  AgentControl() : agent_(dir_.path(), "ko-service.exe") {
    // EXPECT, since a googletest ASSERT returns from its function and does not compile in a
    // constructor.
    EXPECT_TRUE(
        service_.SetMetadata({.filename = "ko-service.exe", .config_name = "config.json"}, dir_.path()).has_value());
  }

  // Waits until the agent has journaled the call (a bounded wait).
  bool AgentReceived(const std::string& call) {
    // The steady clock keeps the 30 s bound even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : agent_.Journal()) {
        if (line == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Running out of time gives false, so the calling test fails instead of waiting forever.
    return false;
  }

  // Order matters: agent_ and the constructor body use dir_, so it is built first and its
  // directory outlives both other members.
  TempDir dir_;
  FakeAgent agent_;
  // The client may be null because no test of this fixture fetches a binary; client() must not be
  // called here.
  Agent service_{nullptr};
};

// Three outcomes of one command: it succeeds, it runs but exits with a failure, and it cannot be
// started.
TEST_F(AgentControl, OutcomeOfTheAgentsCommand) {
  EXPECT_TRUE(service_.Control("install").has_value());
  EXPECT_EQ(agent_.State("installed"), "1");

  // "fail" picks the action that fails and "exit_code" its status; the 3 has to turn up in the
  // error's text.
  agent_.SetState("fail", "start");
  agent_.SetState("exit_code", "3");
  const auto failed = service_.Control("start");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("status 3"), std::string::npos) << failed.error().message();

  // Points the same Agent at a name with no file behind it. The system's own error code must
  // survive in the returned error, so that Is() can tell a missing agent from a failing one.
  ASSERT_TRUE(service_.SetMetadata({.filename = "missing.exe", .config_name = "config.json"}, dir_.path()).has_value());
  const auto missing = service_.Control("stop");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrorFileNotFound)) << missing.error().message();
}

// The second thread plays the update task, blocked in Control, while the test's thread plays the
// stop handler.
TEST_F(AgentControl, KillLastCommandKillsTheCommandInFlightAndTheStepSeesAFailure) {
  agent_.SetState("installed", "1");
  // The hanging "start" keeps a process alive to be killed; one that ended by itself would let
  // Control succeed.
  agent_.SetState("hang", "start");
  Status result;
  std::thread update_task([&] { result = service_.Control("start"); });
  // Without this wait KillLastCommand could come first. Control would then refuse to start
  // anything, which also gives an error, and the kill would go untested.
  ASSERT_TRUE(AgentReceived("-service start"));

  service_.KillLastCommand();  // what the service's stop handler calls
  // Nothing guards `result`, so it may be read only after the join.
  update_task.join();
  EXPECT_FALSE(result.has_value());
  // The finished command stays the last one; killing it again is harmless.
  service_.KillLastCommand();
  // No agent command starts once stopping: it would outlive the process.
  agent_.ClearJournal();
  // A different action from the killed one: the refusal holds for later commands in general, not
  // just for a repeated "start".
  const auto refused = service_.Control("stop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("the updater is stopping"), std::string::npos);
  // The journal was cleared just before, so an empty one shows that the command was refused before
  // it reached the agent, not killed afterwards.
  EXPECT_TRUE(agent_.Journal().empty());
}

// The limit appears in the message in seconds: 300 ms reads "0.3s", as the default of ten minutes
// reads "600s".
TEST_F(AgentControl, AHangingCommandIsKilledAtItsLimit) {
  agent_.SetState("installed", "1");
  agent_.SetState("hang", "start");
  service_.set_control_limit(std::chrono::milliseconds(300));
  const auto hung = service_.Control("start");
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "korvex service command \"-service start\" did not end within 0.3s and was killed");
  // Windows refuses to delete the file of a running program.
  std::error_code ec;
  // Control must therefore return only once the killed process is gone. The error_code overload
  // reports a refusal instead of throwing.
  std::filesystem::remove(PathFromUtf8(agent_.path()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// White space around the "1" is dropped, but nothing inside the output is. "1\r0\n" is the telling
// row: reading only up to the first "\r" would take it for running. In the last row "-status"
// prints "1" and yet fails, which must be an error, neither true nor false.
TEST_F(AgentControl, IsRunningOnlyForAOneAlone) {
  const struct {
    const char* output;
    const char* fail;
    bool running;
  } kCases[] = {
      {"1\r\r\n", "", true},  {"1\r0\n", "", false},
      {"1\n", "", true},   {" 1 \t\n", "", true}, {"1\r\n", "", true}, {"0\n", "", false},
      {"2\n", "", false}, {"11\n", "", false},    {"", "", false},      {"1\n", "status", false},
  };
  // Both states are written in every round, so no row inherits the failure or output of the one
  // before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.output)) + " fail=" + c.fail);
    agent_.SetState("status_output", c.output);
    agent_.SetState("fail", c.fail);
    const auto running = service_.IsRunning();
    // An error carries no answer, so this row's `running` is not looked at.
    if (std::string_view(c.fail) == "status") {
      ASSERT_FALSE(running.has_value());
      EXPECT_TRUE(running.error().message().starts_with("error reading korvex-service status: "))
          << running.error().message();
    } else {
      ASSERT_TRUE(running.has_value()) << running.error().message();
      EXPECT_EQ(*running, c.running);
    }
  }
}

// No command has run, so there is no process to kill; the call must cope with that and still mark
// the agent as stopping.
TEST(AgentStop, BeforeAnyCommandKillsNothing) {
  Agent agent(nullptr);
  agent.KillLastCommand();
  EXPECT_TRUE(agent.Stopping());
}

// All rows of a test share one directory and one Agent, so a file or record left by one row is
// still there for the next.
class AgentMetadata : public ::testing::Test {
 protected:
  Status Set(backend::ComponentMetadata metadata) { return service_.SetMetadata(std::move(metadata), dir_.path()); }

  // A fresh record for each call, which a test may alter. The two addresses differ, so an override
  // that replaced just one of them, or swapped them, would show.
  static backend::ComponentMetadata Backend() {
    return {.download_url = "https://backend/dl/ko-service-2.3.0.exe",
            .download_url_v2 = "https://backend/dl/v2/ko-service-2.3.0.exe",
            .filename = "ko-service.exe",
            .version = "2.3.0",
            .config_name = "ko-service.json",
            .config = {"https://api.example/"}};
  }

  TempDir dir_;
  Agent service_{nullptr};
};

TEST_F(AgentMetadata, Overrides) {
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
      // Blanked fields leave no file name: refused, as the backend's would be.
      {"{} blanks the four fields", "{}", "", "", ""},
      {"null members blank them too", R"({"korvex_service":{"version":null}})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = JoinPath({dir_.path(), "version.json"});
    // A row without a file must remove what an earlier row may have left. There may be nothing to
    // remove, hence the ignored result.
    if (c.version_json) {
      ASSERT_TRUE(korvex::testing::WriteWholeFile(file, *c.version_json));
    } else {
      (void)RemoveFile(file);
    }
    // SetMetadata succeeds even when the override is broken, so its result alone proves little;
    // the absence of a warning shows that the file was accepted.
    LogSink sink;
    const auto set = Set(Backend());
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{});
    // The refusal keeps the previous record, so there is nothing of this row left to compare.
    if (c.filename.empty()) {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().message(), "Filename is empty");
      continue;
    }
    ASSERT_TRUE(set.has_value()) << set.error().message();

    backend::ComponentMetadata expected = Backend();
    // An override has a single address, which goes into both fields.
    if (c.url != "backend") expected.download_url = expected.download_url_v2 = c.url;
    expected.filename = c.filename;
    expected.version = c.version;
    // Compares the whole record, so config_name and config, which the override cannot set, must
    // have come through untouched.
    EXPECT_EQ(service_.metadata(), expected);
    EXPECT_EQ(service_.dir(), dir_.path());
    EXPECT_EQ(service_.exec_path(), dir_.Join(c.filename));
  }
}

// A broken override costs only the override: SetMetadata still succeeds with the backend's record.
TEST_F(AgentMetadata, BrokenOverrideLogsAWarningAndKeepsTheBackendsValues) {
  struct Case {
    std::string version_json;
    std::string error;
  };
  // Each row has one fault; members left out count as empty and are no error. In the second row
  // the file starts with a byte order mark, whose first byte EF is reported as the character
  // U+00EF, in UTF-8 the bytes C3 AF.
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
      // And one Windows reads as the name it shows: no 8.3 alias, no blank
      // or dot it would trim.
      {R"({"korvex_service":{"service_name":"KO-SER~1.EXE"}})",
       R"("service_name" "KO-SER~1.EXE" may hold only ASCII letters, digits, blanks, ".", "_" and "-")"},
      {R"({"korvex_service":{"service_name":"ko.exe "}})",
       R"("service_name" "ko.exe " begins or ends with a blank or a dot)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_json);
    ASSERT_TRUE(korvex::testing::WriteWholeFile(dir_.Join("version.json"), c.version_json));
    LogSink sink;
    ASSERT_TRUE(Set(Backend()).has_value());
    // Comparing the full list demands exactly one line, so a second warning would fail too.
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{"WARN Failed loading custom version data: " + c.error});
    // Guards against a half-applied override: in the rows with a bad name the absent version would
    // already have blanked "2.3.0" if fields were copied one at a time.
    EXPECT_EQ(service_.metadata(), Backend());
    EXPECT_EQ(service_.exec_path(), dir_.Join("ko-service.exe"));
  }
}

TEST_F(AgentMetadata, BackendNamesMustStayInsideTheInstallDirectory) {
  // A good record first, so that each refusal below has something it must leave unchanged.
  ASSERT_TRUE(Set(Backend()).has_value());
  // Covers both slash kinds, absolute paths, a drive without a slash, a network share and a stream
  // after ":", since a test for ".." alone would let most of these through.
  for (const char* name : {"../x.exe", "..\\x.exe", "a/../../x.exe", "C:\\Windows\\x.exe", "C:x.exe", "/etc/x",
                           "\\\\host\\share\\x.exe", "ko.exe:stream", ".."}) {
    for (const bool config_name : {false, true}) {
      SCOPED_TRACE(std::string(name) + (config_name ? " as Config_name" : " as Filename"));
      backend::ComponentMetadata hostile = Backend();
      (config_name ? hostile.config_name : hostile.filename) = name;
      // Otherwise valid, so "9.9.9" in the kept record would betray a store made before the names
      // were checked.
      hostile.version = "9.9.9";
      const auto result = Set(hostile);
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message().find("outside the install directory"), std::string::npos)
          << result.error().message();
      EXPECT_EQ(service_.metadata(), Backend());  // unchanged
      EXPECT_EQ(service_.exec_path(), dir_.Join("ko-service.exe"));
      EXPECT_EQ(service_.dir(), dir_.path());
    }
  }
  // Nor a folder inside it: a name is one plain file name.
  backend::ComponentMetadata nested = Backend();
  // Resolves to "bin/ko.exe", inside the directory, so the check for leaving it does not apply;
  // the rule on permitted characters refuses the slash, with another message.
  nested.filename = "bin/../bin/ko.exe";
  const auto refused = Set(nested);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("may hold only ASCII letters"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(service_.exec_path(), dir_.Join("ko-service.exe"));
}

// A directory that does not exist is treated like one without "version.json": the record is taken
// and nothing is logged.
TEST(AgentMetadataMissingInstallDirectory, NoOverrideAndNoMessage) {
  TempDir dir;
  const std::string missing = dir.Join("not there");
  Agent agent(nullptr);
  LogSink sink;
  ASSERT_TRUE(
      agent.SetMetadata({.filename = "ko.exe", .version = "1.0.0", .config_name = "config.json"}, missing).has_value());
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{});
  EXPECT_EQ(agent.exec_path(), JoinPath({missing, "ko.exe"}));
}

// A backend may send no file name: the install directory itself must never
// become the download's target.
TEST(AgentFetch, AnEmptyFileNameDownloadsNothing) {
  TempDir dir;
  HttpTestServer server;
  // A real client, so that a request, if one were made, would reach the server and be counted.
  Agent agent(std::move(backend::BackendClient::Create(server.url("/")).value()));
  const auto set = agent.SetMetadata(
      {.download_url_v2 = server.url("/ko.exe"), .version = "1.0.0", .config_name = "config.json"}, dir.path());
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "Filename is empty");
  // This was the first SetMetadata, so there is no earlier record to fall back on. FetchBinary
  // reads the record without checking for it and may be called only after a success.
  EXPECT_FALSE(agent.metadata().has_value());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace korvex::agent
