// KorvexService: the managed agent's lifecycle object. The update task makes
// it and is its only user, except for the last control command, which the
// service's stop handler may kill from another thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace korvex::updater {

class KorvexService {
 public:
  std::string Dir;       // the install directory
  std::string ExecPath;  // full path of the agent binary

  // Runs the agent with "-service" and the action in Dir, its standard
  // streams on the null device, and waits for it without a time limit.
  // The command is kept as the last control command before it starts.
  [[nodiscard]] Status controlKorvexService(std::string_view action);

  // Kills the last control command's process if it still runs; called by the
  // stop handler. Failures (never started, already ended) are ignored.
  void killLastCommand();

 private:
  std::mutex cmd_mutex_;            // guards cmd: written by the update task, read by Stop
  std::shared_ptr<Command> cmd;     // last control command, kept after it ended
};

}  // namespace korvex::updater
