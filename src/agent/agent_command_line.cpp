#include "agent/agent_command_line.h"

#include <string>

#include "base/file_io.h"
#include "crypto/file_digest.h"
#include "install/install_guard.h"

namespace korvex::agent {

Error ChangedBinaryError(std::string_view path, std::string_view actual, std::string_view installed) {
  return Error("korvex-service's binary " + std::string(path) + " was changed since it was installed: its SHA-256 is " +
               std::string(actual) + ", the updater installed " + std::string(installed));
}

Status AgentCommandLine::CheckExpected() const {
  if (!expected_) return {};
  auto digest = crypto::DigestFile(exec_path());
  if (!digest) {
    if (IsMissingFile(digest.error())) return {};
    return Fail(Error::Wrap("error reading " + exec_path(), digest.error()));
  }
  const std::string actual = crypto::LowerHex(digest->digest);
  if (actual == *expected_) return {};
  return Fail(ChangedBinaryError(exec_path(), actual, *expected_));
}

AgentCommandLine::Ran AgentCommandLine::Run(Command& command, std::chrono::milliseconds limit, std::string_view name,
                                            const std::stop_token& stop) const {
  // A stop asked between this look and the start is not lost: the wait
  // kills at once under a token already stopped.
  if (stop.stop_requested()) {
    return {.status = Fail(Error("not run: the updater is stopping").In(ErrorCategory::kCancelled))};
  }
  // Checked, and held so, until the command has ended.
  auto held = install::GuardedProgram::Hold(dir(), exec_path());
  if (!held) return {.status = Fail(held.error())};
  if (auto expected = CheckExpected(); !expected) return {.status = Fail(expected.error())};
  if (auto started = command.Start(); !started) return {.stage = Stage::kNotStarted, .status = Fail(started.error())};
  return {.stage = Stage::kWaited, .status = WaitCommandFor(command, limit, name, stop)};
}

Result<std::string> AgentCommandLine::InstalledVersion() const {
  if (auto expected = CheckExpected(); !expected) return Fail(expected.error());
  if (auto stat = StatPath(exec_path()); stat && !stat->exists) return std::string();
  Command probe(CommandSetup{.program = exec_path(), .args = {"-version"}, .collect_stdout = true});
  Result<int> status = Run(probe, kVersionProbeLimit, {}, stop_).status;
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) return Fail(Error::Wrap("error getting version from korvex service", status.error()));
  return CleanAgentOutput(probe.output());
}

Status AgentCommandLine::Control(std::string_view action) {
  Command command(CommandSetup{
      .program = exec_path(),
      .args = {"-service", std::string(action)},
      .working_dir = in_callers_directory_ ? std::string() : dir(),
      .collect_stdout = false,
  });
  const std::string what = "korvex service command \"-service " + std::string(action) + "\"";
  const Ran ran = Run(command, control_limit_, what, shields_ > 0 ? shielded_stop_ : stop_);
  if (ran.stage == Stage::kRefused) {
    if (ran.status.error().IsCancelled()) {
      return Fail(Error(what + " not run: the updater is stopping").In(ErrorCategory::kCancelled));
    }
    return Fail(Error::Wrap(what + " not run", ran.status.error()));
  }
  if (ran.stage == Stage::kNotStarted) return Fail(Error::Wrap(what, ran.status.error()));
  if (!ran.status) {
    // Both name the command already.
    if (ran.status.error().IsTimedOut() || ran.status.error().IsCancelled()) return Fail(ran.status.error());
    return Fail(Error::Wrap(what + " failed", ran.status.error()));
  }
  if (*ran.status != 0) return Fail(what + " exited with status " + std::to_string(*ran.status));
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
  Command query(CommandSetup{.program = exec_path(), .args = {"-status"}, .collect_stdout = true});
  Result<int> status = Run(query, kStatusQueryLimit, {}, stop_).status;
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) return Fail(Error::Wrap("error reading korvex-service status", status.error()));
  // Whatever else it prints (0, 2 for stopped, nothing) is not running.
  return CleanAgentOutput(query.output()) == "1";
}

}  // namespace korvex::agent
