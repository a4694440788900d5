/*
 * Install hands out an object whose Wait sleeps without end; the return after Sleep only satisfies
 * the signature.
 */
#include "base/stop_signals.h"

#include <windows.h>

namespace korvex {
namespace {

class NoStopSignals final : public StopSignals {
 public:
  Status Wait() override {
    Sleep(INFINITE);
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  return std::unique_ptr<StopSignals>(std::make_unique<NoStopSignals>());
}

}  // namespace korvex
