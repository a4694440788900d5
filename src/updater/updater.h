// Updater: the program object the service host runs. Start launches the
// update task and returns at once; Stop kills the pass worker (or an agent
// command) still in flight and, when running interactively, ends the
// process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "base/error.h"
#include "base/process.h"
#include "base/sleep.h"
#include "service/service.h"

namespace korvex::updater {

class Updater : public service::Program {
 public:
  // `dir`: the install directory the logs go under. `interactive`: whether
  // Stop ends the process (no service manager to report to). `sleeper`
  // takes the task's pauses (and the agent's). `version`: the program's, for
  // the backend's records of who asks.
  Updater(std::string dir, bool interactive, Sleeper sleeper = SleepFor, std::string version = {})
      : dir_(std::move(dir)), interactive_(interactive), sleep_(std::move(sleeper)), version_(std::move(version)) {}

  Status Start() override;
  Status Stop() override;

  // The component asked of the backend.
  static constexpr char kComponent[] = "korvex-service";
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kRetryPause{300};

  // The start of the update task: loads the configuration and makes the
  // agent with the backend client. A configuration that cannot be loaded,
  // or a base URL that does not parse, is logged and ends the process with
  // status 1 so that the service manager's failure action applies.
  // `announce`: the loading and the missing publisher keys are logged (a
  // pass worker leaves that to the service that started it).
  void StartTask(bool announce = true);
  // One pass, under the host's pass lock: metadata, the install directory,
  // overrides, installed version, then install, update with health check and
  // rollback, or keep the current agent running. Gives the pause to take
  // before the next pass.
  [[nodiscard]] std::chrono::milliseconds RunPass();

  // A pass worker's whole work (the command line's -pass): StartTask without
  // its announcements, one pass, and the exit status that tells the service
  // which pause follows: 0 the long one, kRetryExitStatus the short one.
  [[nodiscard]] int RunOnePass();
  static constexpr int kRetryExitStatus = 75;
  // A pass worker's stop: kills the agent command and the transfer in flight
  // (the running agent and the old binary stay as they were).
  void EndPass();
  // How long Stop lets a pass worker end its own work before it is killed.
  static constexpr std::chrono::seconds kWorkerStopGrace{10};

  // The agent of the task, once StartTask made it; null before.
  [[nodiscard]] std::shared_ptr<agent::Agent> agent() const { return agent_.load(); }

 private:
  // The update task: StartTask, then passes for ever, each in a worker
  // process, so that what a pass loads (HTTP and TLS libraries, their
  // buffers and threads) is gone while the service waits.
  void Run();
  // Runs `program -pass` and waits for it; the pause it asks for, the short
  // one when it failed or was killed.
  [[nodiscard]] std::chrono::milliseconds RunPassInWorker();
  // Fetch, backup, update, health check; a rollback on failure. The pause
  // before the next pass.
  [[nodiscard]] std::chrono::milliseconds UpdateTo(agent::Agent& agent, const std::string& installed,
                                                   const std::string& target);
  // The health check after an update, logged: whether the new agent kept
  // running through it (false too when the updater is stopping).
  [[nodiscard]] bool KeepsRunning(agent::Agent& agent, const std::string& version);
  // Starts the agent if it does not run.
  void EnsureRunning(agent::Agent& agent);
  // Starts a current agent that does not run; re-registers it when the
  // start fails.
  void KeepRunning(agent::Agent& agent);

  std::string dir_;
  bool interactive_;
  Sleeper sleep_;
  std::string version_;
  std::chrono::seconds health_check_{120};  // from the configuration file
  // Set once by the update task before its first pass, read by Stop on the
  // host's thread.
  std::atomic<std::shared_ptr<agent::Agent>> agent_;
  // The running pass worker, killed by Stop; Stop also keeps a new one from
  // starting.
  std::mutex worker_mutex_;
  std::condition_variable worker_ended_;
  Command* worker_ = nullptr;
  bool stopping_ = false;
};

// The pause after a completed pass: 240 minutes plus 0 to 119 minutes drawn
// from a generator seeded with the given time (nanoseconds since the epoch).
[[nodiscard]] std::chrono::minutes LongPause(std::chrono::system_clock::time_point seed_time);

// Deletes the single log file of earlier versions; failures are ignored.
void RemoveOldLogFile(const std::string& dir);

// Whether the updater may run `program` from the install directory `dir`
// (install::CheckGuarded); when not, it logs "nothing is run from DIR: …".
[[nodiscard]] bool MayRunFrom(const std::string& dir, const std::string& program);

}  // namespace korvex::updater
