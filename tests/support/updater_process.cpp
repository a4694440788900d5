/*
 * A run is held in one of two members, chosen by ending_: command_ for a run to be killed,
 * stoppable_ for one that the platform's code stops. Start fills that member and End empties it,
 * which is how the destructor knows whether a run is left to end. A second End therefore reports
 * that the updater was not started.
 */
#include "support/updater_process.h"

#include "support/binary_path.h"

namespace korvex::testing {

UpdaterProcess::~UpdaterProcess() {
  if (command_ || stoppable_) (void)End();
}

::testing::AssertionResult UpdaterProcess::Start() {
  if (ending_ == Ending::kStop) {
    std::string failure;
    stoppable_ = StartStoppableUpdater(failure);
    if (!stoppable_) return ::testing::AssertionFailure() << "the updater did not start: " << failure;
    return ::testing::AssertionSuccess();
  }
  command_ = std::make_unique<Command>(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET)});
  if (auto started = command_->Start(); !started) {
    command_.reset();
    return ::testing::AssertionFailure() << started.error().message();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult UpdaterProcess::End() {
  if (stoppable_) {
    auto stopped = stoppable_->Stop();
    // Dropped even when Stop failed, so that the platform half's destructor does the remaining
    // clean-up before the result is returned.
    stoppable_.reset();
    return stopped;
  }
  if (!command_) return ::testing::AssertionFailure() << "the updater was not started";
  auto killed = command_->Kill();
  auto waited = command_->Wait();
  command_.reset();
  // A run that ended by itself is no test failure here; the log tells why.
  if (!killed && !waited) return ::testing::AssertionFailure() << killed.error().message();
  return ::testing::AssertionSuccess();
}

}  // namespace korvex::testing
