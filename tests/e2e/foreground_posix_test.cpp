// On POSIX the updater runs in the foreground (a systemd unit of
// Type=simple): SIGTERM or SIGINT make it log "Stopping" and end with 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/event_trace.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

extern char** environ;

namespace korvex::testing {
namespace {

// Whether the process has a handler installed for the signal (its SigCgt
// mask), so that sending it tests our handler and not the default action.
bool Catches(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal_number - 1)) & 1ULL;
    }
  }
  return false;
}

// The updater with no options, its standard output discarded (its standard
// error into `err_path` when given), as a direct child whose number the
// test knows; -1 when it could not be started.
pid_t SpawnUpdater(const std::string& err_path = {}) {
  const std::string program = BinaryPath(KORVEX_UPDATER_TARGET);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!err_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

class Foreground : public ::testing::TestWithParam<int> {
 protected:
  RegistrySandbox registry_;
  TempDir install_;
  TempDir scratch_;
};

TEST_P(Foreground, SignalStopsTheRunWithStatusZero) {
  ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
  // A backend that is down: the task keeps waiting between passes.
  HttpTestServer backend;
  backend.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download", HttpResponse::Text(503, "down"));
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"("})"));
  const std::string old_log = JoinPath({install_.path(), "logs", "korvex_service_updater.log"});
  std::filesystem::create_directories(std::filesystem::u8path(JoinPath({install_.path(), "logs"})));
  ASSERT_TRUE(WriteWholeFile(old_log, "old\n"));

  const std::string err_path = scratch_.Join("stderr.txt");
  const pid_t pid = SpawnUpdater(err_path);
  ASSERT_GT(pid, 0);

  (void)WaitFor([&] { return Catches(pid, GetParam()); }, std::chrono::seconds(20));
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_FALSE(ReadWholeFile(old_log).has_value());
  const auto log = ReadWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"}));
  ASSERT_TRUE(log.has_value());
  const auto lines = Lines(*log);
  // The update task's entries fall in between, as far as it came.
  const auto messages = Messages(*log, /*console=*/false);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "INFO Updater Version: 1.13.1");
  EXPECT_EQ(messages.back(), "INFO Stopping");
  for (const auto& message : messages) EXPECT_FALSE(message.starts_with("FATA")) << message;
  const auto stopping = ParseFileLine(lines.back());
  ASSERT_TRUE(stopping.has_value());
  EXPECT_TRUE(MatchesWhole(stopping->caller, "\\[supervisor\\.cpp:[0-9]+\\] \\[Stop\\(\\)\\]"))
      << stopping->caller;

  // The journal of the unit sees the start and the stop among the entries.
  const auto events = ReportedEvents(ReadWholeFile(err_path).value_or(""));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (ReportedEvent{1000, "information", "Korvex Service Updater 1.13.1 started"}));
  EXPECT_EQ(events.back(), (ReportedEvent{1001, "information", "Korvex Service Updater 1.13.1 is stopping"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Foreground, ::testing::Values(SIGTERM, SIGINT));

std::string ReadProc(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A pass runs in a worker process: once it ended, the waiting updater holds
// none of what a pass loads (OpenSSL's libraries can never be unloaded).
TEST_F(Foreground, WaitsBetweenPassesWithoutThePassLibraries) {
  ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
  HttpTestServer backend;
  (void)OfferAgent(backend, "1.0.0");
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                             R"({"api_url":")" + backend.url("/") + R"("})"));
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("version", "1.0.0");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");

  const pid_t waiting = SpawnUpdater();
  ASSERT_GT(waiting, 0);
  const std::string log = JoinPath({install_.path(), "logs", "updater", "log.txt"});
  // The pass has been logged and its worker has ended.
  const bool waits = WaitFor([&] {
    return ReadWholeFile(log).value_or("").find("is up to date with version 1.0.0") != std::string::npos &&
           ReadProc(waiting, "task/" + std::to_string(waiting) + "/children").empty();
  });
  const std::string maps = ReadProc(waiting, "maps");
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcrypto"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libssl"), std::string::npos) << maps;
  ::kill(waiting, SIGKILL);
  ::waitpid(waiting, nullptr, 0);
  ASSERT_TRUE(waits) << ReadWholeFile(log).value_or("(no log)");
}

}  // namespace
}  // namespace korvex::testing
