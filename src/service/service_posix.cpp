// The POSIX stand-in: no service control manager, so the program runs in the
// foreground (fit for a systemd unit of Type=simple) and SIGINT or SIGTERM
// stop it. Service actions fail with a cause that says what to do instead.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "service/service.h"
#include "base/fd_posix.h"
#include "service/service_common.h"

namespace korvex::service {
namespace {

constexpr std::string_view kNoServiceManager =
    "no service control manager on this platform; run the program in the foreground under the "
    "host's service manager (for example a systemd unit of Type=simple)";

// Write end of the self-pipe the signal handler reports to; -1 outside Run.
std::atomic<int> g_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

extern "C" void OnStopSignal(int) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a pending stop; nothing more to say.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// Routes SIGINT and SIGTERM into a pipe for its lifetime, then puts the
// previous dispositions back. A handler rather than sigwait: threads started
// before Run (the log writer's) do not have the signals blocked, and the
// default action there would end the process without Stop.
class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> Install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe2: " + std::string(std::strerror(errno)));
    auto self = std::unique_ptr<StopSignals>(new StopSignals(UniqueFd(fds[0]), UniqueFd(fds[1])));
    if (::fcntl(self->write_.get(), F_SETFL, O_NONBLOCK) != 0) {
      return Fail("fcntl: " + std::string(std::strerror(errno)));
    }
    g_signal_pipe.store(self->write_.get());
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &self->old_int_);
    ::sigaction(SIGTERM, &action, &self->old_term_);
    self->installed_ = true;
    return self;
  }

  ~StopSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    g_signal_pipe.store(-1);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the signals has arrived (also one that arrived
  // before the call).
  Status Wait() {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_.get(), &byte, 1);
      if (n == 1) return {};
      if (n < 0 && errno == EINTR) continue;
      return Fail("waiting for a stop signal: " + std::string(n == 0 ? "pipe closed" : std::strerror(errno)));
    }
  }

 private:
  StopSignals(UniqueFd read_end, UniqueFd write_end) : read_(std::move(read_end)), write_(std::move(write_end)) {}

  UniqueFd read_;
  UniqueFd write_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool installed_ = false;
};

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
    if (auto started = program_.Start(); !started) return started;
    if (auto waited = (*signals)->Wait(); !waited) return waited;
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

}  // namespace korvex::service
