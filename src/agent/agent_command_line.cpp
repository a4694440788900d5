#include "agent/agent_command_line.h"

#include <string>

#include "crypto/file_digest.h"
#include "install/install_guard.h"

namespace korvex::agent {

Error ChangedBinaryError(std::string_view path, std::string_view actual, std::string_view installed) {
  return Error("korvex-service's binary " + std::string(path) + " was changed since it was installed: its SHA-256 is " +
               std::string(actual) + ", the updater installed " + std::string(installed));
}

Status AgentCommandLine::CheckExpected() const {
  if (!expected_) return {};
  auto digest = crypto::DigestFile(exec_path_);
  if (!digest) {
    if (IsMissingFile(digest.error())) return {};
    return Fail(Error::Wrap("error reading " + exec_path_, digest.error()));
  }
  const std::string actual = crypto::LowerHex(digest->digest);
  if (actual == *expected_) return {};
  return Fail(ChangedBinaryError(exec_path_, actual, *expected_));
}

Result<std::string> AgentCommandLine::InstalledVersion() const {
  if (auto expected = CheckExpected(); !expected) return Fail(expected.error());
  return ProbeInstalledVersion(exec_path_, kVersionProbeLimit, stop_);
}

Status AgentCommandLine::Control(std::string_view action) {
  Command command(CommandSetup{
      .program = exec_path_,
      .args = {"-service", std::string(action)},
      .working_dir = dir_,
      .collect_stdout = false,
  });
  const std::string what = "korvex service command \"-service " + std::string(action) + "\"";
  const std::stop_token& stop = shields_ > 0 ? shielded_stop_ : stop_;
  // A stop asked between this look and the start is not lost: the wait
  // kills at once under a token already stopped.
  if (stop.stop_requested()) {
    return Fail(Error(what + " not run: the updater is stopping").In(ErrorCategory::kCancelled));
  }
  // Checked, and held so, until the command has ended.
  auto held = install::GuardedProgram::Hold(dir_, exec_path_);
  if (!held) return Fail(Error::Wrap(what + " not run", held.error()));
  if (auto expected = CheckExpected(); !expected) return Fail(Error::Wrap(what + " not run", expected.error()));
  if (auto started = command.Start(); !started) return Fail(Error::Wrap(what, started.error()));
  auto status = WaitCommandFor(command, control_limit_, what, stop);
  if (!status) {
    // Both name the command already.
    if (status.error().IsTimedOut() || status.error().IsCancelled()) return Fail(status.error());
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
  Status may_run = held ? CheckExpected() : Status(Fail(held.error()));
  Result<int> status = may_run ? RunAgentQuery(query, kStatusQueryLimit, stop_) : Result<int>(Fail(may_run.error()));
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) return Fail(Error::Wrap("error reading korvex-service status", status.error()));
  // Whatever else it prints (0, 2 for stopped, nothing) is not running.
  return CleanAgentOutput(query.output()) == "1";
}

}  // namespace korvex::agent
