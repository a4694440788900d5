#include "base/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string>

#include "base/fd_posix.h"

namespace korvex {
namespace {

// What the self-pipe carries: a stop signal, or a caller's cancelled wait.
constexpr char kSignalled = 1;
constexpr char kCancelled = 2;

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
// before (the log writer's) do not have the signals blocked, and the default
// action there would end the process without its stop.
class PosixStopSignals final : public StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> Make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe2: " + std::string(std::strerror(errno)));
    auto self = std::unique_ptr<PosixStopSignals>(new PosixStopSignals(UniqueFd(fds[0]), UniqueFd(fds[1])));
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
    return std::unique_ptr<StopSignals>(std::move(self));
  }

  ~PosixStopSignals() override {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    g_signal_pipe.store(-1);
  }
  PosixStopSignals(const PosixStopSignals&) = delete;
  PosixStopSignals& operator=(const PosixStopSignals&) = delete;

  Status Wait(std::stop_token cancel) override {
    // The cancel reaches the read through the same pipe; a byte left from an
    // earlier wait's cancel is passed over.
    std::stop_callback on_cancel(cancel, [fd = write_.get()] {
      [[maybe_unused]] const ssize_t written = ::write(fd, &kCancelled, 1);
    });
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_.get(), &byte, 1);
      if (n == 1 && byte == kSignalled) return {};
      if (n == 1 && cancel.stop_requested()) {
        return Fail(Error("the wait for a stop signal was cancelled").In(ErrorCategory::kCancelled));
      }
      if (n == 1 || (n < 0 && errno == EINTR)) continue;
      return Fail("waiting for a stop signal: " + std::string(n == 0 ? "pipe closed" : std::strerror(errno)));
    }
  }

 private:
  PosixStopSignals(UniqueFd read_end, UniqueFd write_end) : read_(std::move(read_end)), write_(std::move(write_end)) {}

  UniqueFd read_;
  UniqueFd write_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool installed_ = false;
};

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Install() { return PosixStopSignals::Make(); }

}  // namespace korvex
