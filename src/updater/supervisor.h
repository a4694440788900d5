// Supervisor: the program the service host runs. It holds nothing a pass
// needs: between passes it waits, and each pass runs in a worker process of
// its own (this executable with -pass DIR), which it starts, bounds by the
// pass limit, and ends on a stop. The worker's exit status chooses the pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "base/sleep.h"
#include "service/service.h"

namespace korvex::updater {

class Supervisor : public service::Program {
 public:
  struct Settings {
    // Whether Stop ends the process (no service manager to report to).
    bool interactive = false;
    // Takes the pauses between passes.
    Sleeper sleeper = SleepFor;
    // The worker's program and arguments; empty program: this executable
    // with "-pass" and the install directory.
    CommandSetup worker;
    // Whether the updater's own executable and directory are safe to run
    // from; empty: CheckOwnHome.
    std::function<Status()> check_home;
    // How long a worker asked to end may take before it is killed.
    std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
    // Sends the log to the install directory; empty: SetUpLogging.
    std::function<void()> set_up_logging;
    // How long a pass may run; empty: "pass_limit_minutes" of the
    // configuration file.
    std::optional<std::chrono::milliseconds> pass_limit;
  };

  // `dir`: the install directory, its configuration and its logs.
  Supervisor(std::string dir, Settings settings);

  // Sets up the log in the install directory (when its guard allows) and
  // starts the task that supervises the passes.
  Status Start() override;
  // Ends the running worker (asked first, killed after stop_grace) and
  // starts no other; with `interactive`, then ends the process.
  Status Stop() override;

  // The task's start: loads the configuration (logged) and checks its
  // address; a failure is logged and ends the process with status 1, so
  // that the service manager's failure action applies.
  void Prepare();
  // One pass in a worker process, bounded by the pass limit: the pause
  // that follows it. Nothing is started when the updater's own home fails
  // its guard (reported on standard error, never into that directory).
  [[nodiscard]] std::chrono::milliseconds SupervisePass();

 private:
  // The log into the install directory, once its guard passed.
  void SetUpLog();
  // Prepare, the first pause, then passes until Stop.
  void Run();
  // The worker of this pass, ended at the limit.
  [[nodiscard]] std::chrono::milliseconds RunWorker(std::chrono::milliseconds limit);
  // Asks the running worker to end, and kills it with its tree when it has
  // not after stop_grace. Called with mutex_ held.
  void EndWorker(std::unique_lock<std::mutex>& lock);

  const std::string dir_;
  Settings settings_;
  bool logging_ = false;  // the log file is set up: the home passed its guard
  std::chrono::milliseconds pass_limit_ = std::chrono::minutes(120);

  std::mutex mutex_;  // guards worker_ and stopping_
  std::condition_variable worker_ended_;  // also told of stopping_
  Command* worker_ = nullptr;
  bool stopping_ = false;
};

// Deletes the single log file of earlier versions; failures are ignored.
void RemoveOldLogFile(const std::string& dir);

}  // namespace korvex::updater
