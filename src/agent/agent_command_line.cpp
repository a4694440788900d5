#include "agent/agent_command_line.h"

#include <string>

#include "install/install_guard.h"

namespace korvex::agent {

Status AgentCommandLine::Control(std::string_view action) {
  auto command = std::make_shared<Command>(CommandSetup{
      .program = exec_path_,
      .args = {"-service", std::string(action)},
      .working_dir = dir_,
      .collect_stdout = false,
  });
  const std::string what = "korvex service command \"-service " + std::string(action) + "\"";
  // Checked, and held so, until the command has ended.
  auto held = install::GuardedProgram::Hold(dir_, exec_path_);
  if (!held) return Fail(Error::Wrap(what + " not run", held.error()));
  {
    // Started under the lock, so that Stop either refuses it or kills it.
    std::lock_guard lock(command_mutex_);
    if (stopping_) return Fail(what + " not run: the updater is stopping");
    last_command_ = command;
    if (auto started = command->Start(); !started) {
      return Fail(Error::Wrap(what, started.error()));
    }
  }
  auto status = WaitCommandFor(*command, control_limit_, what);
  if (!status) {
    if (status.error().Is(kErrorTimeout)) return Fail(status.error());  // it names the command
    return Fail(Error::Wrap(what + " failed", status.error()));
  }
  if (*status != 0) return Fail(what + " exited with status " + std::to_string(*status));
  return {};
}

Status AgentCommandLine::Unregister() {
  Ignore(Stop(), "it may not run or not be registered");
  return Control("uninstall");
}

Status AgentCommandLine::Register() {
  Ignore(Unregister(), "an old registration is always cleared first");
  return Control("install");
}

Result<bool> AgentCommandLine::IsRunning() {
  Command query(CommandSetup{.program = exec_path_, .args = {"-status"}, .collect_stdout = true});
  auto held = install::GuardedProgram::Hold(dir_, exec_path_);
  Result<int> status = held ? RunCommandFor(query, kStatusQueryLimit) : Result<int>(Fail(held.error()));
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) return Fail(Error::Wrap("error reading korvex-service status", status.error()));
  // Whatever else it prints (0, 2 for stopped, nothing) is not running.
  return CleanAgentOutput(query.output()) == "1";
}

bool AgentCommandLine::Stopping() {
  std::lock_guard lock(command_mutex_);
  return stopping_;
}

void AgentCommandLine::KillLastCommand() {
  std::lock_guard lock(command_mutex_);
  stopping_ = true;
  if (last_command_ && last_command_->started()) {
    Ignore(last_command_->Kill(), "usually ended long ago; nothing to do then");
  }
}

}  // namespace korvex::agent
