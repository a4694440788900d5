// The managed agent "korvex-service" as the updater drives it: always
// through the agent's own command line. The update task is its only user,
// except for the last control command, which the stop handler may kill from
// another thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/version_probe.h"
#include "base/error.h"
#include "base/process.h"

namespace korvex::agent {

// How long "-status" may run before it is killed.
inline constexpr std::chrono::milliseconds kStatusQueryLimit{60'000};
// How long a "-service" command may run before its tree is killed: one that
// hangs must not hold every later pass.
inline constexpr std::chrono::milliseconds kControlLimit = std::chrono::minutes{10};

class AgentCommandLine {
 public:
  // Aimed at nothing: every command fails until Aim.
  AgentCommandLine() = default;
  AgentCommandLine(std::string dir, std::string exec_path) : dir_(std::move(dir)), exec_path_(std::move(exec_path)) {}

  // The agent's binary `exec_path` in the install directory `dir`, from
  // now on; each pass aims it at its release. The update task only.
  void Aim(std::string dir, std::string exec_path) {
    dir_ = std::move(dir);
    exec_path_ = std::move(exec_path);
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& exec_path() const { return exec_path_; }

  // Runs the agent with "-service" and the action in dir(), its standard
  // streams on the null device, and waits for it up to kControlLimit; then
  // its tree is killed and the error says "korvex service command
  // \"-service ACTION\" did not end within 600s and was killed". The command
  // is kept as the last control command before it starts.
  [[nodiscard]] Status Control(std::string_view action);
  // For tests: another limit than kControlLimit.
  void set_control_limit(std::chrono::milliseconds limit) { control_limit_ = limit; }
  [[nodiscard]] Status Start() { return Control("start"); }
  [[nodiscard]] Status Stop() { return Control("stop"); }
  // Stop (result ignored), then uninstall; the uninstall's result.
  [[nodiscard]] Status Unregister();
  // Unregister (result ignored), then install; the install's result.
  [[nodiscard]] Status Register();
  // Whether "-status" printed "1" (as CleanAgentOutput reads it; anything
  // else is not running). A query that cannot run, fails or outlives
  // kStatusQueryLimit is an error ("error reading korvex-service status: "
  // and the reason): the agent's state is then unknown, which is not the
  // same as stopped.
  [[nodiscard]] Result<bool> IsRunning();
  // The installed binary's own "-version" (ProbeInstalledVersion); empty
  // when there is none.
  [[nodiscard]] Result<std::string> InstalledVersion() const { return ProbeInstalledVersion(exec_path_); }

  // Kills the last control command's process if it still runs and refuses
  // every later one, which would outlive the stopping process; called by the
  // stop handler. Failures (never started, already ended) are ignored.
  void KillLastCommand();
  // Whether KillLastCommand ran: the pass in progress is being cut off.
  [[nodiscard]] bool Stopping();

 private:
  std::string dir_;
  std::string exec_path_;
  std::chrono::milliseconds control_limit_ = kControlLimit;

  std::mutex command_mutex_;               // guards last_command_ and stopping_: the update task and Stop
  std::shared_ptr<Command> last_command_;  // kept after it ended
  bool stopping_ = false;                  // set by KillLastCommand; no command starts after it
};

}  // namespace korvex::agent
