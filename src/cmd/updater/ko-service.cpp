/*
 * Runs the agent's binary for service actions and lets another thread kill the run in progress.
 * The two sides meet in the shared command pointer, guarded by a mutex.
 */
#include "cmd/updater/ko-service.h"

#include <string>

namespace korvex::updater {

Status KorvexService::controlKorvexService(std::string_view action) {
  auto command = std::make_shared<Command>(CommandSetup{
      .program = ExecPath,
      .args = {"-service", std::string(action)},
      .working_dir = Dir,
      .collect_stdout = false,
  });
  {
    // The lock covers only the assignment. Held across Wait, it would block killLastCommand until
    // the command had ended by itself.
    std::lock_guard lock(cmd_mutex_);
    cmd = command;
  }
  const std::string what = "korvex service command \"-service " + std::string(action) + "\"";
  if (auto started = command->Start(); !started) {
    return Fail(Error::Wrap(what, started.error()));
  }
  auto status = command->Wait();
  if (!status) return Fail(Error::Wrap(what + " failed", status.error()));
  if (*status != 0) return Fail(what + " exited with status " + std::to_string(*status));
  return {};
}

void KorvexService::killLastCommand() {
  std::lock_guard lock(cmd_mutex_);
  if (cmd && cmd->started()) {
    (void)cmd->Kill();  // usually ended long ago; nothing to do then
  }
}

}  // namespace korvex::updater
