// Updater: the program object the service host runs. Start launches the
// update task and returns at once; Stop kills an agent command still in
// flight and, when running interactively, ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/error.h"
#include "service/service.h"

namespace korvex::updater {

class Updater : public service::Program {
 public:
  // `interactive`: whether Stop ends the process (no service manager to
  // report to).
  Updater(std::string dir, std::string exec, bool interactive)
      : Dir(std::move(dir)), Exec(std::move(exec)), interactive_(interactive) {}

  std::string Dir;   // the install directory
  std::string Exec;  // full path of the updater's own executable
  // The agent's lifecycle object; set once by the update task before its
  // first pass, read by Stop on the host's thread.
  std::atomic<std::shared_ptr<updater::KorvexService>> KorvexService;

  Status Start() override;
  Status Stop() override;

  // The component asked of the backend.
  static constexpr char kComponent[] = "korvex-service";
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kRetryPause{300};

  // The start of the update task: loads the configuration and makes the
  // agent's lifecycle object with the backend client. A configuration that
  // cannot be loaded, or a base URL that does not parse, is logged and ends
  // the process with status 1 so that the service manager's failure action
  // applies.
  void startTask();
  // One pass: metadata, overrides, installed version, then install, update
  // with rollback, or keep the current agent running. Gives the pause to
  // take before the next pass.
  [[nodiscard]] std::chrono::milliseconds runPass();

  // How the task pauses; tests replace it to drive passes without waiting.
  std::function<void(std::chrono::milliseconds)> Pause = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };

 private:
  void run();  // the update task: startTask, then passes for ever
  // Starts a current agent that does not run; re-registers it when the
  // start fails.
  void keepRunning(updater::KorvexService& service);

  bool interactive_;
};

// The pause after a completed pass: 240 minutes plus 0 to 119 minutes drawn
// from a generator seeded with the given time (nanoseconds since the epoch).
[[nodiscard]] std::chrono::minutes longPause(std::chrono::system_clock::time_point seed_time);

// Deletes the single log file of earlier versions; failures are ignored.
void cleanupLogging(const std::string& dir);

}  // namespace korvex::updater
