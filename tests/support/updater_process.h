// The real updater as a long-running process that a test ends on purpose:
// killed outright (SIGKILL, TerminateProcess), or stopped the way its host
// stops it. Natively a stop is SIGTERM to the foreground run; on Windows the
// updater runs as its registered service and the service control manager
// stops it (the service is registered for the run and removed at its end).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"

namespace korvex::testing {

class UpdaterProcess {
 public:
  enum class Ending { kKill, kStop };

  // The platform's half of a run ended by a stop.
  class Stoppable {
   public:
    virtual ~Stoppable() = default;
    // Stops it and waits until the process is gone.
    [[nodiscard]] virtual ::testing::AssertionResult Stop() = 0;
  };

  explicit UpdaterProcess(Ending ending) : ending_(ending) {}
  // Kills or stops a run that has not been ended.
  ~UpdaterProcess();
  UpdaterProcess(const UpdaterProcess&) = delete;
  UpdaterProcess& operator=(const UpdaterProcess&) = delete;

  [[nodiscard]] ::testing::AssertionResult Start();
  // Kills or stops it, as chosen, and waits until the process is gone.
  [[nodiscard]] ::testing::AssertionResult End();

 private:
  Ending ending_;
  std::unique_ptr<Command> command_;
  std::unique_ptr<Stoppable> stoppable_;
};

// The platform's start of a run ended by a stop; nothing, with the reason in
// `failure`, when it cannot start.
[[nodiscard]] std::unique_ptr<UpdaterProcess::Stoppable> StartStoppableUpdater(std::string& failure);

}  // namespace korvex::testing
