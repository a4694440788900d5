// The service's side of a pass: a real worker process (the fake agent
// standing in for the executable's -pass) and the pause and entry each of
// its endings gives; the pass limit and a stop, each ending the worker with
// what it started; a stop in the pause between passes; a configuration the
// task cannot use, which ends it; and a home that fails its guard, which
// starts nothing.
#include "updater/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/diagnostics.h"
#include "support/fake_agent.h"
#include "support/log_sink.h"
#include "support/process_end.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "updater/pauses.h"
#include "updater/status_file.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::LogSink;
using korvex::testing::ProcessEnds;
using korvex::testing::ReadWholeFile;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

bool IsLongPause(std::chrono::milliseconds pause) { return pause >= 240min && pause <= 359min; }

// The entries of the passes, without the configuration's announcement at
// the first one.
std::vector<std::string> PassEntries(const LogSink& log) {
  std::vector<std::string> lines = log.Lines();
  std::erase_if(lines, [](const std::string& line) {
    return line.starts_with("INFO Trying to load ") || line.starts_with("INFO Loaded configuration from ");
  });
  return lines;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteWholeFile(dir_.Join("korvex-service-updater.json"), R"({"api_url":"http://127.0.0.1:9/"})"));
  }

  // The worker stoppable, as the service's own is.
  Supervisor Make(std::vector<std::string> worker_args, std::chrono::milliseconds limit = 1h,
                  std::chrono::milliseconds stop_grace = 300ms) {
    return Supervisor(dir_.path(), {.worker = {.program = worker_.path(),
                                               .args = std::move(worker_args),
                                               .stoppable = true},
                                    .check_home = [this]() -> Result<install::GuardedPath> {
                                      if (!home_) return Fail(home_.error());
                                      return install::GuardedPath();
                                    },
                                    .stop_grace = stop_grace,
                                    .set_up_logging = [] {},
                                    .pass_limit = limit,
                                    .version = "9.8.7"});
  }

  // The id of the copy a -hang-tree worker started, once it wrote it.
  int TreeChild() const {
    std::string text;
    EXPECT_TRUE(korvex::testing::WaitFor(
        [&] {
          text = ReadWholeFile(dir_.Join("fake-agent-tree.txt")).value_or("");
          return text.ends_with("\n");
        },
        20s));
    return std::atoi(text.c_str());
  }

  TempDir dir_;
  FakeAgent worker_{dir_.path(), "worker.exe"};
  Status home_;
};

TEST_F(SupervisorTest, TheWorkersExitStatusChoosesThePause) {
  const struct {
    std::vector<std::string> args;
    bool long_pause;
    std::string entry;  // the error entry's start; empty for none
  } kCases[] = {
      {{"-exit", "0"}, true, ""},
      {{"-exit", "75"}, false, ""},
      {{"-exit", "1"}, false, "ERRO the update pass ended with exit status 1"},
      {{"-exit", "42"}, false, "ERRO the update pass ended with exit status 42"},
      {{"-crash"}, false, "ERRO the update pass ended with exit status "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    LogSink log;
    Supervisor supervisor = Make(c.args);
    const auto pause = supervisor.SupervisePass();
    if (c.long_pause) {
      EXPECT_TRUE(IsLongPause(pause)) << pause.count();
    } else {
      EXPECT_EQ(pause, kRetryPause);
    }
    const auto lines = PassEntries(log);
    if (c.entry.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_TRUE(lines[0].starts_with(c.entry)) << lines[0];
    }
  }
}

// A pass that left the host waiting brings the next one when the host may
// act, spread over ten minutes for a rollout and over the window's first
// quarter for a window, or the long pause when that comes sooner.
TEST_F(SupervisorTest, AWaitingHostIsVisitedWhenItMayAct) {
  ASSERT_TRUE(WriteWholeFile(dir_.Join("korvex-service-updater.json"),
                             R"({"api_url":"http://127.0.0.1:9/",)"
                             R"("update_window":{"days":["Sun"],"start":"02:00","minutes":240}})"));
  const struct {
    WaitingFor waiting_for;
    std::chrono::minutes until;
    std::chrono::minutes least;
    std::chrono::minutes most;
  } kCases[] = {
      {WaitingFor::kRollout, 30min, 29min, 40min},
      {WaitingFor::kWindow, 30min, 29min, 90min},
      {WaitingFor::kRollout, 10h, 240min, 359min},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(WaitingForName(c.waiting_for));
    const auto eligible = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + c.until);
    ASSERT_TRUE(WritePassStatus(dir_.path(), "9.8.7",
                                PassResult{.outcome = Outcome::kWaiting, .wait = PassWait{c.waiting_for, eligible}}));
    Supervisor supervisor = Make({"-exit", "0"});
    const auto pause = supervisor.SupervisePass();
    EXPECT_GE(pause, c.least);
    EXPECT_LE(pause, c.most);
  }
}

// A worker that neither ends nor listens is ended at the pass limit with
// the process it started, and the short pause follows.
TEST_F(SupervisorTest, AHungWorkerIsEndedWithItsTreeAtThePassLimit) {
  LogSink log;
  Supervisor supervisor = Make({"-hang-tree"}, 2s);
  EXPECT_EQ(supervisor.SupervisePass(), kRetryPause);
  EXPECT_TRUE(ProcessEnds(TreeChild(), 20s));
  EXPECT_EQ(PassEntries(log), std::vector<std::string>{"ERRO the update pass did not end within 2000 ms "
                                                  "(pass_limit_minutes) and was ended with everything it started"});
}

TEST_F(SupervisorTest, AStopDuringAPassEndsTheWorkerAndStartsNoOther) {
  LogSink log;
  Supervisor supervisor = Make({"-hang-tree"});
  std::atomic<long long> pause = -1;
  std::thread pass([&] { pause = supervisor.SupervisePass().count(); });
  const int child = TreeChild();
  ASSERT_TRUE(supervisor.Stop());
  pass.join();
  EXPECT_EQ(pause, std::chrono::milliseconds(kRetryPause).count());
  EXPECT_TRUE(ProcessEnds(child, 20s));

  worker_.ClearJournal();
  EXPECT_EQ(supervisor.SupervisePass(), kRetryPause);
  EXPECT_EQ(worker_.Journal(), std::vector<std::string>{}) << "no worker after a stop";
  // Deaf to the request, it was killed after the grace.
  EXPECT_EQ(PassEntries(log), (std::vector<std::string>{"INFO Stopping",
                                                        "WARN the update pass did not end within 300 ms of the "
                                                        "stop and was ended with everything it started"}));
}

// A stop reaches a worker that listens before any kill, on both targets:
// it ends its pass itself, and what it does once asked (its journal) and
// its own end follow, with nothing killed; the grace is long, and not
// waited out.
TEST_F(SupervisorTest, AStopAsksTheWorkerToEndBeforeAnyKill) {
  LogSink log;
  Supervisor supervisor = Make({"-await-stop"}, 1h, 10min);
  std::atomic<long long> pause = -1;
  std::thread pass([&] { pause = supervisor.SupervisePass().count(); });
  ASSERT_TRUE(korvex::testing::WaitFor([&] { return std::ranges::count(worker_.Journal(), "listening") == 1; }))
      << ::testing::PrintToString(worker_.Journal());
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(supervisor.Stop());
  pass.join();
  // A guard, not a timing check: a kill would come after 10 minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5min);
  EXPECT_EQ(pause, std::chrono::milliseconds(kRetryPause).count());
  EXPECT_EQ(worker_.Journal(),
            (std::vector<std::string>{"-await-stop", "-echo-stop-variable", "listening", "stop asked"}));
  EXPECT_EQ(PassEntries(log), std::vector<std::string>{"INFO Stopping"});
}

// Whatever the system's kill time-out, the grace leaves the service time
// to report its stop, and gives the worker a moment at least.
TEST(StopGraceTest, FitsWithinTheSystemsKillTimeout) {
  const struct {
    std::chrono::milliseconds kill_timeout;
    std::chrono::milliseconds grace;
  } kCases[] = {
      {20s, 15s},    // the default where it cannot be read: the cap
      {5s, 3s},      // what Windows 10 and later ship
      {12s, 10s},
      {17s, 15s},
      {3s, 2s},      // the floor
      {0s, 2s},
      {10min, 15s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kill_timeout.count());
    EXPECT_EQ(StopGraceWithin(c.kill_timeout), c.grace);
  }
}

// The service's own task with the real pause: a stop in the long pause
// after a pass ends it at once, and the task with it.
TEST_F(SupervisorTest, AStopDuringThePauseEndsItAtOnceAndStartsNoOtherWorker) {
  LogSink log;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<bool> slept_through;
  auto sleeper = [&](std::chrono::milliseconds pause, std::stop_token stop) {
    {
      std::lock_guard lock(mutex);
      pauses.push_back(pause);
    }
    const bool whole = SleepFor(pause, stop);
    std::lock_guard lock(mutex);
    slept_through.push_back(whole);
    return whole;
  };
  Supervisor supervisor(dir_.path(), {.sleeper = sleeper,
                                      .worker = {.program = worker_.path(), .args = {"-exit", "0"}},
                                      .check_home = [] { return Result<install::GuardedPath>(install::GuardedPath()); },
                                      .set_up_logging = [] {}});
  ASSERT_TRUE(supervisor.Start());
  // The first pause, one pass, then the long pause.
  ASSERT_TRUE(korvex::testing::WaitFor([&] {
    std::lock_guard lock(mutex);
    return pauses.size() == 2;
  }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(supervisor.Stop());
  // A guard, not a timing check: without the stop this pause lasts hours.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  EXPECT_TRUE(IsLongPause(pauses[1])) << pauses[1].count();
  EXPECT_EQ(slept_through, (std::vector<bool>{true, false}));
  EXPECT_EQ(worker_.Journal().size(), 1u) << ::testing::PrintToString(worker_.Journal());
  EXPECT_EQ(PassEntries(log).back(), "INFO Stopping");
  EXPECT_FALSE(supervisor.Failed());
}

// A configuration the task cannot use ends the task, not the process: the
// host is told, and main takes status 1 from Failed. No worker starts.
TEST_F(SupervisorTest, AnUnusableConfigurationEndsTheTaskAndTellsTheHost) {
  const struct {
    const char* config;
    const char* logged;
  } kCases[] = {
      {R"({"other": 1})", "ERRO missing configuration parameter 'api_url'"},
      {R"({"api_url": "http://backend:port/"})", "ERRO error parsing base url: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.config);
    ASSERT_TRUE(WriteWholeFile(dir_.Join("korvex-service-updater.json"), c.config));
    LogSink log;
    std::atomic<int> told = 0;
    Supervisor supervisor = Make({"-exit", "0"});
    supervisor.OnEnded([&] { ++told; });
    ASSERT_TRUE(supervisor.Start());
    ASSERT_TRUE(korvex::testing::WaitFor([&] { return told > 0; }));
    EXPECT_TRUE(supervisor.Failed());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(worker_.Journal(), std::vector<std::string>{});
    const auto lines = log.Lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(c.logged); }))
        << ::testing::PrintToString(lines);
  }
}

// A home a user could change runs nothing and writes nothing there: the
// reason goes to standard error, every pass.
TEST_F(SupervisorTest, AHomeThatFailsItsGuardStartsNoWorker) {
  home_ = Fail(dir_.path() + " can be written by Everyone");
  std::vector<std::string> diagnostics;
  log::SetDiagnosticSinkForTesting([&](std::string_view line) { diagnostics.emplace_back(line); });
  LogSink log;
  Supervisor supervisor = Make({"-exit", "0"});
  EXPECT_EQ(supervisor.SupervisePass(), kRetryPause);
  EXPECT_EQ(supervisor.SupervisePass(), kRetryPause);
  log::SetDiagnosticSinkForTesting(nullptr);
  EXPECT_EQ(worker_.Journal(), std::vector<std::string>{});
  const std::string line = "ERROR: no update pass is started: " + dir_.path() + " can be written by Everyone\n";
  EXPECT_EQ(diagnostics, (std::vector<std::string>{line, line}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

// The service chooses the pause, so it writes the next pass, beside the
// record the worker left; a stopped service has none to announce.
TEST_F(SupervisorTest, TheNextPassIsTheServicesPauseBesideTheWorkersRecord) {
  const std::string path = dir_.Join(kStatusFileName);
  const std::string record = R"({"updater_version":"9.8.7","pass":{"outcome":"current"}})";
  for (const char* exit : {"0", "75"}) {
    SCOPED_TRACE(exit);
    ASSERT_TRUE(WriteWholeFile(path, record));
    Supervisor supervisor = Make({"-exit", exit});
    const auto before = std::chrono::system_clock::now();
    const auto pause = supervisor.SupervisePass();
    const auto after = std::chrono::system_clock::now();

    const auto status = json::Value::parse(ReadWholeFile(path).value_or("{}"));
    EXPECT_EQ(status.at("pass"), json::Value::parse(record).at("pass"));
    const std::string next = status.value("next_pass", "");
    EXPECT_GE(next, FormatUtc(before + pause));
    EXPECT_LE(next, FormatUtc(after + pause));
  }

  ASSERT_TRUE(WriteWholeFile(path, record));
  Supervisor stopped = Make({"-exit", "0"});
  ASSERT_TRUE(stopped.Stop());
  EXPECT_EQ(stopped.SupervisePass(), kRetryPause);
  EXPECT_EQ(ReadWholeFile(path), record);

  home_ = Fail(dir_.path() + " can be written by Everyone");
  ASSERT_TRUE(RemoveFile(path));
  std::vector<std::string> diagnostics;
  log::SetDiagnosticSinkForTesting([&](std::string_view line) { diagnostics.emplace_back(line); });
  Supervisor unguarded = Make({"-exit", "0"});
  EXPECT_EQ(unguarded.SupervisePass(), kRetryPause);
  log::SetDiagnosticSinkForTesting(nullptr);
  EXPECT_FALSE(ReadWholeFile(path).has_value()) << "nothing is written into a home a user could change";
}

}  // namespace
}  // namespace korvex::updater
