// The updater's own Windows service through the real executable under the
// service control manager (Wine's, in the tests): install, status, start,
// the running service's log, stop and uninstall.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/handles_windows.h"
#include "base/path.h"
#include "registry/registry.h"
#include "support/binary_path.h"
#include "support/agent_backend.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"
#include "support/updater_service_windows.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Korvex Service Updater";
constexpr std::string_view kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvex Service Updater";

std::string Status() {
  const UpdaterRun run = RunUpdater({"-status"});
  const auto lines = Lines(run.out);
  return lines.empty() ? std::string() : lines.back();
}

std::size_t Count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

class UpdaterService : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveUpdaterServiceForGood();
    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
  }
  void TearDown() override { RemoveUpdaterServiceForGood(); }

  std::vector<std::string> LogMessages() const { return LogFileMessages(install_.path()); }

  RegistrySandbox registry_;
  TempDir install_;
};

TEST_F(UpdaterService, InstallRegistersEveryItemAndRefusesASecondInstall) {
  const UpdaterRun install = RunUpdater({"-service", "install"});
  ASSERT_EQ(install.status, 0) << install.out;

  std::string image = BinaryPath(KORVEX_UPDATER_TARGET);
  if (image.find(' ') != std::string::npos) image = "\"" + image + "\"";
  EXPECT_EQ(registry::GetString(kServiceKey, "ImagePath", 0).value_or("?"), image);
  EXPECT_EQ(registry::GetString(kServiceKey, "DisplayName", 0).value_or("?"), "Korvex Service Updater");
  EXPECT_EQ(registry::GetString(kServiceKey, "Description", 0).value_or("?"), "Keeps the Korvex Service up to date");
  EXPECT_EQ(registry::GetString(kServiceKey, "ObjectName", 0).value_or("?"), "LocalSystem");
  EXPECT_EQ(registry::GetInteger(kServiceKey, "Start", 0).value_or(99), 2u);          // automatic
  EXPECT_EQ(registry::GetInteger(kServiceKey, "Type", 0).value_or(99), 0x10u);        // own process
  EXPECT_EQ(registry::GetInteger(kServiceKey, "ErrorControl", 0).value_or(99), 0u);   // ignore
  EXPECT_EQ(registry::GetInteger(kEventSourceKey, "CustomSource", 0).value_or(99), 1u);
  EXPECT_EQ(registry::GetInteger(kEventSourceKey, "TypesSupported", 0).value_or(99), 7u);
  // The executable carries the message table Event Viewer reads the texts from.
  EXPECT_EQ(registry::GetString(kEventSourceKey, "EventMessageFile", 0).value_or("?"),
            BinaryPath(KORVEX_UPDATER_TARGET));
  // Wine keeps neither the delayed start nor the failure actions (the calls
  // are refused or dropped), so those two items are proven on Windows only.

  EXPECT_EQ(Status(), "2");

  const UpdaterRun again = RunUpdater({"-service", "install"});
  EXPECT_EQ(again.status, 1);
  const auto messages = Messages(again.out, /*console=*/true);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "FATA Failed to install Korvex Service Updater: service Korvex Service Updater already exists");
}

TEST_F(UpdaterService, RunningServiceLogsItsStartAndStopsOnRequest) {
  // A backend that is down: the service keeps waiting between passes.
  HttpTestServer backend;
  backend.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download", HttpResponse::Text(503, "down"));
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"("})"));
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  // The single log file of earlier versions goes at the service's start.
  const std::string old_log = JoinPath({install_.path(), "logs", "korvex_service_updater.log"});
  std::filesystem::create_directories(std::filesystem::u8path(JoinPath({install_.path(), "logs"})));
  ASSERT_TRUE(WriteWholeFile(old_log, "old\n"));

  ASSERT_EQ(RunUpdater({"-service", "install"}).status, 0);
  const UpdaterRun start = RunUpdater({"-service", "start"});
  ASSERT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(Status(), "1");

  // install, start and the service itself each log the version.
  ASSERT_TRUE(WaitFor([&] { return Count(LogMessages(), "INFO Updater Version: 1.13.1") >= 3; }))
      << ::testing::PrintToString(LogMessages());
  EXPECT_FALSE(ReadWholeFile(old_log).has_value());

  const UpdaterRun stop = RunUpdater({"-service", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.out;
  ASSERT_FALSE(agent.Journal().empty());
  EXPECT_EQ(agent.Journal().front(), "-service stop");
  EXPECT_EQ(Status(), "2");

  ASSERT_TRUE(WaitFor([&] { return Count(LogMessages(), "INFO Stopping") == 1; }));
  const auto log = ReadWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"}));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->find('\x1b'), std::string::npos);
  for (const std::string& line : Lines(*log)) {
    const auto entry = ParseFileLine(line);
    ASSERT_TRUE(entry.has_value()) << "not in the log layout: " << line;
    if (entry->message == "Stopping") {
      EXPECT_TRUE(MatchesWhole(entry->caller, "\\[supervisor\\.cpp:[0-9]+\\] \\[Stop\\(\\)\\]"))
          << entry->caller;
    }
  }
}

// A configuration the task cannot use ends the service's process without a
// stopped report: to the service control manager that is a failure, to which
// its failure action (the restart after 4 hours) applies.
TEST_F(UpdaterService, AnUnusableConfigurationEndsTheServiceAsAFailure) {
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}), R"({"other": 1})"));
  ASSERT_EQ(RunUpdater({"-service", "install"}).status, 0);
  // The start may already see the end, or not: what the service left counts.
  (void)RunUpdater({"-service", "start"});
  ASSERT_TRUE(WaitFor([&] {
    const auto messages = LogMessages();
    return std::ranges::find(messages, "ERRO missing configuration parameter 'api_url'") != messages.end();
  })) << ::testing::PrintToString(LogMessages());
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager) << GetLastError();
  UniqueScHandle service(OpenServiceW(manager.get(), L"Korvex Service Updater", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service) << GetLastError();
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                   sizeof status, &needed))
      << GetLastError();
  // The process ends by itself, with status 1.
  UniqueHandleW process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
  if (process) {
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &code)) << GetLastError();
    EXPECT_EQ(code, 1u);
  }
  ASSERT_TRUE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                   sizeof status, &needed))
      << GetLastError();
  // Never a stop the service reported itself (NO_ERROR, or a specific exit
  // code): Windows takes the end for an abort; Wine does not watch the
  // process and still shows the service running.
  const bool aborted = status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_PROCESS_ABORTED;
  EXPECT_TRUE(aborted || status.dwCurrentState == SERVICE_RUNNING)
      << "state " << status.dwCurrentState << ", exit code " << status.dwWin32ExitCode;
  EXPECT_EQ(Count(LogMessages(), "INFO Stopping"), 0u);
}

// Beside -status a service action is not taken: the installed, stopped
// service stays so, and the agent is not asked to stop.
TEST_F(UpdaterService, StatusBesideAnActionOnlyPrintsTheStatus) {
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  ASSERT_EQ(RunUpdater({"-service", "install"}).status, 0);
  for (const char* action : {"start", "uninstall", "install"}) {
    SCOPED_TRACE(action);
    const UpdaterRun run = RunUpdater({"-status", "-service", action});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;  // the version entry, then the number
    EXPECT_EQ(Status(), "2");
  }
  EXPECT_TRUE(agent.Journal().empty()) << ::testing::PrintToString(agent.Journal());
  EXPECT_EQ(agent.State("running"), "1");
}

TEST_F(UpdaterService, UninstallOfTheRunningServiceLeavesNothingRunning) {
  HttpTestServer backend;
  backend.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download", HttpResponse::Text(503, "down"));
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"("})"));
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  ASSERT_EQ(RunUpdater({"-service", "install"}).status, 0);
  ASSERT_EQ(RunUpdater({"-service", "start"}).status, 0);

  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle service(OpenServiceW(manager.get(), L"Korvex Service Updater", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service) << GetLastError();
  SERVICE_STATUS_PROCESS status{};
  ASSERT_TRUE(WaitFor([&] {
    DWORD needed = 0;
    return QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) &&
           status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0;
  }));
  UniqueHandleW process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
  ASSERT_TRUE(process) << GetLastError();
  service.reset();  // the deletion waits for every handle

  const UpdaterRun run = RunUpdater({"-service", "uninstall"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Gone by the time uninstall returns, not some time later.
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(agent.Journal(), (std::vector<std::string>{"-service stop", "-service uninstall"}));
  EXPECT_EQ(Status(), "0");
}

TEST_F(UpdaterService, UninstallWithoutAgentWarnsAndStillRemovesTheService) {
  ASSERT_EQ(RunUpdater({"-service", "install"}).status, 0);
  const UpdaterRun run = RunUpdater({"-service", "uninstall"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Messages(run.out, /*console=*/true),
            (std::vector<std::string>{"INFO Updater Version: 1.13.1", "WARN Failed to stop korvex service",
                                      "WARN Failed to uninstall korvex service"}));
  EXPECT_EQ(Status(), "0");
  const auto source = registry::GetString(kEventSourceKey, "EventMessageFile", 0);
  ASSERT_FALSE(source.has_value());
  EXPECT_TRUE(source.error().Is(kErrorFileNotFound));

  const UpdaterRun again = RunUpdater({"-service", "uninstall"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(Messages(again.out, /*console=*/true).back(),
            "FATA Failed to uninstall Korvex Service Updater: service Korvex Service Updater is not installed");
}

// A stop of the service during an update's health window, through the
// service manager (a shutdown, an upgrade) and through the command line:
// the worker ends its own pass ("asked to stop", not a kill), the new agent
// stays registered (running, unless the command line then stops it as it
// always does), and the next start of the service gives the cut update its
// verdict: here a release that crashes, rolled back and recorded as failed.
TEST_F(UpdaterService, AStopInAnUpdateEndsThePassItselfAndTheNextStartGivesTheVerdict) {
  for (const bool from_the_command_line : {false, true}) {
    SCOPED_TRACE(from_the_command_line ? "-service stop" : "the service manager's stop");
    RemoveUpdaterServiceForGood();
    TempDir install;
    ASSERT_TRUE(registry_.SeedInstallPath(install.path()));
    HttpTestServer backend;
    const auto configure = [&](int health_window) {
      ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), "korvex-service-updater.json"}),
                                 R"({"api_url":")" + backend.url("/") + R"(","health_check_seconds":)" +
                                     std::to_string(health_window) + "}"));
    };
    configure(600);
    FakeAgent agent(install.path(), "ko-service.exe");
    const std::string old_binary = InstallRecordedAgent(agent, "1.0.0");
    // Its second -status after a start finds it gone.
    const std::string release = OfferAgent(backend, "2.0.0", {{"crashes_after", "2"}});
    const auto messages = [&] { return LogFileMessages(install.path()); };
    const auto logged = [&](const std::string& message) {
      const auto all = messages();
      return std::ranges::find(all, message) != all.end();
    };

    ASSERT_EQ(RunUpdater({"-service", "install"}).status, 0);
    ASSERT_EQ(RunUpdater({"-service", "start"}).status, 0);
    ASSERT_TRUE(WaitFor([&] { return logged("INFO health check of korvex-service 2.0.0 for 600 s"); },
                        std::chrono::seconds(120)))
        << ::testing::PrintToString(messages());
    if (from_the_command_line) {
      const UpdaterRun stop = RunUpdater({"-service", "stop"});
      EXPECT_EQ(stop.status, 0) << stop.out;
    } else {
      UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      UniqueScHandle service(
          OpenServiceW(manager.get(), L"Korvex Service Updater", SERVICE_STOP | SERVICE_QUERY_STATUS));
      ASSERT_TRUE(service) << GetLastError();
      SERVICE_STATUS status{};
      ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
      ASSERT_TRUE(WaitFor([&] {
        return QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_STOPPED;
      }));
    }
    ASSERT_TRUE(WaitFor([&] { return logged("INFO the update pass was stopped"); }))
        << ::testing::PrintToString(messages());
    EXPECT_TRUE(logged("INFO the update pass was asked to stop: it ends at its next safe point"));
    EXPECT_TRUE(logged("INFO the updater is stopping within the health check of korvex-service 2.0.0; the next "
                       "pass runs it again"));
    EXPECT_EQ(ReadWholeFile(agent.path()), release);
    EXPECT_EQ(agent.State("installed"), "1");
    const auto journal = agent.Journal();
    ASSERT_FALSE(journal.empty());
    if (from_the_command_line) {
      // The agent's stop comes once the service has stopped, so no pass
      // takes it for a crash.
      EXPECT_EQ(journal.back(), "-service stop") << ::testing::PrintToString(journal);
      EXPECT_EQ(agent.State("running"), "0");
    } else {
      EXPECT_EQ(agent.State("running"), "1");
    }

    configure(10);
    ASSERT_EQ(RunUpdater({"-service", "start"}).status, 0);
    ASSERT_TRUE(WaitFor([&] { return logged("INFO restored previous working version of korvex-service"); },
                        std::chrono::seconds(120)))
        << ::testing::PrintToString(messages());
    EXPECT_TRUE(logged("INFO the update of korvex-service from 1.0.0 to 2.0.0 ended before its health check did; "
                       "finishing it"));
    EXPECT_EQ(ReadWholeFile(agent.path()), old_binary);
    EXPECT_EQ(agent.State("installed"), "1");
    EXPECT_EQ(agent.State("running"), "1");
    EXPECT_NE(ReadWholeFile(JoinPath({install.path(), "korvex-service-updater.state.json"})).value_or("").find(
                  R"("2.0.0":)"),
              std::string::npos);
    RemoveUpdaterServiceForGood();
  }
}

}  // namespace
}  // namespace korvex::testing
