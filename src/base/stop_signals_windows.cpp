#include "base/stop_signals.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace korvex {
namespace {

class NoStopSignals final : public StopSignals {
 public:
  Status Wait(std::stop_token cancel) override {
    // Nothing but the cancel ends it (a token that cannot stop: never).
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, cancel, [] { return false; });
    return Fail(Error("the wait for a stop signal was cancelled").In(ErrorCategory::kCancelled));
  }
};

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  return std::unique_ptr<StopSignals>(std::make_unique<NoStopSignals>());
}

}  // namespace korvex
