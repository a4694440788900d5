// Supervisor: the program the service host runs. It holds nothing a pass
// needs: between passes it waits, and each pass runs in a worker process of
// its own (this executable with -pass DIR), which it starts, bounds by the
// pass limit, and ends on a stop. The worker's exit status chooses the pause.
// One stop source ends it all: the pause in progress at once, the worker
// (asked, then killed after stop_grace), and the task, which Stop joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/process.h"
#include "base/sleep.h"
#include "install/install_guard.h"
#include "service/service.h"
#include "updater/pauses.h"

namespace korvex::updater {

class Supervisor : public service::Program {
 public:
  struct Settings {
    // Takes the pauses between passes; ended at once by Stop.
    Sleeper sleeper = SleepFor;
    // The worker's program and arguments; empty program: this executable
    // with "-pass" and the install directory, stoppable, so that a stop
    // asks it to end its pass (on Windows too) before it is killed.
    CommandSetup worker;
    // Whether the updater's own executable and directory are safe to run
    // from, and if so what was checked, held until the worker has started;
    // empty: HoldOwnHome.
    std::function<Result<install::GuardedPath>()> check_home;
    // How long a worker asked to end may take before it is killed; empty:
    // StopGraceWithin the system's kill time-out, so that the service
    // still reports its stop in time.
    std::optional<std::chrono::milliseconds> stop_grace;
    // Sends the log to the install directory; empty: SetUpLogging.
    std::function<void()> set_up_logging;
    // How long a pass may run; empty: "pass_limit_minutes" of the
    // configuration file.
    std::optional<std::chrono::milliseconds> pass_limit;
    // The program's version, for the event log and the status file.
    std::string version;
  };

  // `dir`: the install directory, its configuration and its logs.
  Supervisor(std::string dir, Settings settings);
  // Stops and joins the task when Stop did not.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Sets up the log in the install directory (when its guard allows),
  // reports the start to the event log and starts the task that supervises
  // the passes.
  Status Start() override;
  // Ends the pause or the running worker (asked first, killed after
  // stop_grace), starts no other, and returns once the task has ended.
  Status Stop() override;
  // Told when the task ended by itself: the configuration failed (Failed).
  void OnEnded(std::function<void()> ended) override;

  // The task's start: loads the configuration (logged) and checks its
  // address. A failure is logged; the task then ends, and Failed says so
  // (main ends with status 1, so that the service manager's failure action
  // applies).
  [[nodiscard]] Status Prepare();
  // Whether the task ended because Prepare failed.
  [[nodiscard]] bool Failed() const { return failed_.load(); }
  // One pass in a worker process, bounded by the pass limit: the pause
  // that follows it, also written to the status file as "next_pass" unless
  // stopping. Nothing is started when the updater's own home fails its
  // guard (reported on standard error, never into that directory).
  [[nodiscard]] std::chrono::milliseconds SupervisePass();

 private:
  // The log into the install directory, once its guard passed.
  void SetUpLog();
  // Prepare, the first pause, then passes until Stop.
  void Run();
  // Prepare, unless Stop came first (true then: nothing failed).
  [[nodiscard]] bool PrepareUnlessStopped();
  // Prepare's failure: marks the task failed and tells the host.
  void EndOnFailure();
  // The worker of this pass, ended at the limit.
  [[nodiscard]] std::chrono::milliseconds RunWorker(std::chrono::milliseconds limit, install::GuardedPath home);
  // Writes when the next pass comes into the status file.
  void NoteNextPass(std::chrono::milliseconds pause);
  // The long pause, or, when the pass left the host waiting (its status
  // file says from when it may act), until then plus a random share of the
  // spread: kEligibleSpread for a rollout, the window's first quarter.
  [[nodiscard]] std::chrono::milliseconds PauseAfterCompletedPass() const;
  // After the stop was asked: ends the running worker, then joins the task.
  void EndTask();
  // Asks the running worker to end, and kills it with its tree when it has
  // not after stop_grace. Called with mutex_ held.
  void EndWorker(std::unique_lock<std::mutex>& lock);

  const std::string dir_;
  Settings settings_;
  std::chrono::milliseconds stop_grace_;
  bool logging_ = false;  // the log file is set up: the home passed its guard
  std::chrono::milliseconds pass_limit_ = std::chrono::minutes(120);
  // A quarter of the configured update window, read with the pass limit.
  std::chrono::seconds window_spread_{kEligibleSpread};
  std::atomic<bool> failed_ = false;

  std::stop_source stop_;  // Stop: the pause, the worker, the task
  std::mutex prepare_mutex_;  // held through Prepare and by Stop as it logs and stops
  std::mutex mutex_;  // guards worker_ and ended_
  std::condition_variable worker_ended_;
  Command* worker_ = nullptr;
  std::function<void()> ended_;
  std::jthread task_;  // last: joined before the rest goes
};

// The grace of a worker asked to end, from the time the system gives the
// service to stop: that time less a margin for the kill and the service's
// last report, never below 2 s nor above 15 s.
[[nodiscard]] std::chrono::milliseconds StopGraceWithin(std::chrono::milliseconds kill_timeout);

// Deletes the single log file of earlier versions; failures are ignored.
void RemoveOldLogFile(const std::string& dir);

}  // namespace korvex::updater
