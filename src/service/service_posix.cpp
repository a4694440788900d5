// The POSIX stand-in: no service control manager, so the program runs in the
// foreground (fit for a systemd unit of Type=simple) and SIGINT or SIGTERM
// stop it. Service actions fail with a cause that says what to do instead.
#include <chrono>
#include <stop_token>
#include <string>

#include "base/stop_signals.h"
#include "service/service.h"
#include "service/service_common.h"

namespace korvex::service {
namespace {

constexpr std::string_view kNoServiceManager =
    "no service control manager on this platform; run the program in the foreground under the "
    "host's service manager (for example a systemd unit of Type=simple)";

class PosixHost final : public Host {
 public:
  PosixHost(Config config, Program& program) : config_(std::move(config)), program_(program) {}

  Result<State> QueryState() override { return Fail(std::string(kNoServiceManager)); }

  Status Control(std::string_view action) override {
    Error cause = IsControlAction(action) ? Error(std::string(kNoServiceManager)) : UnknownAction(action);
    return Fail(ControlFailure(action, config_.display_name, std::move(cause)));
  }

  Status Run() override {
    // Installed before Start so that a signal during Start is not lost.
    auto signals = StopSignals::Install();
    if (!signals) return Fail(signals.error());
    std::stop_source ended;
    program_.OnEnded([ended]() mutable { ended.request_stop(); });  // a copy shares the state
    if (auto started = program_.Start(); !started) return started;
    if (auto waited = (*signals)->Wait(ended.get_token()); !waited) {
      // The program ended by itself: nothing to stop.
      if (waited.error().IsCancelled()) return {};
      return waited;
    }
    return program_.Stop();
  }

 private:
  Config config_;
  Program& program_;
};

}  // namespace

Result<std::unique_ptr<Host>> CreateHost(Config config, Program& program) {
  auto checked = CheckConfig(std::move(config));
  if (!checked) return Fail(checked.error());
  return std::make_unique<PosixHost>(std::move(*checked), program);
}

bool Interactive() { return true; }

// Windows' own fallback, so that a stop's grace is the same on both targets.
std::chrono::milliseconds KillTimeout() { return std::chrono::seconds(20); }

}  // namespace korvex::service
