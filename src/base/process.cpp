#include "base/process.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/process_platform.h"

namespace korvex {
namespace {

// The rules the C runtime parses by: blanks and tabs split arguments unless
// quoted; backslashes are literal except in a run that ends at a double
// quote, where each pair yields one backslash and an odd one escapes the
// quote. Newline and vertical tab are quoted too, as other parsers split there.
void AppendArgument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // The run before the closing quote must not escape it.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

// The states and texts of Command, over the platform's half
// (process_platform.h). A time limit and a stop are both one timed wait of
// the waiting thread, which keeps draining the output meanwhile.

struct Command::Impl {
  std::mutex mutex;  // guards the states against a concurrent Kill
  process_platform::ChildPtr child;  // set by Start, kept until destruction
  bool started = false;
  bool ended = false;  // its end was seen: from here on it may be reaped
  bool waited = false;
  int status = 0;
  std::optional<Error> read_error;  // the waiting thread's alone

  // Waits for the end and reaps: the exit status, or why not.
  Result<int> WaitFor(const std::string& program, std::string& output, process_platform::Deadline deadline,
                      bool wakeable, process_platform::WaitEnd& end);
};

namespace {

// How often a wait under a stop token looks at it. Not a stop_callback: the
// waiter would destroy it while the stopping thread may still be inside it,
// and the wait for that end is a semaphore that the mingw-w64 toolchain's
// libstdc++ (GCC 12) can fail to wake, which hangs the waiter for good.
constexpr std::chrono::milliseconds kStopLook{50};

std::string Quoted(const std::string& program) { return "\"" + program + "\""; }

Error NotStarted(const std::string& program) { return Error(Quoted(program) + " was not started"); }

// Why Kill and Terminate refuse, and how their failures read.
Status Reach(const std::string& program, Result<process_platform::Reached> reached, std::string_view doing) {
  if (!reached) return Fail(Error::Wrap(doing, std::move(reached.error())));
  if (*reached == process_platform::Reached::kNothingLeft) return Fail(Quoted(program) + " has already ended");
  return {};
}

// "60s", "1.5s": the limit as the texts show it.
std::string ShowSeconds(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
  std::string shown = std::to_string(seconds);
  shown.erase(shown.find_last_not_of('0') + 1);
  if (shown.back() == '.') shown.pop_back();
  return shown;
}

}  // namespace

Result<int> Command::Impl::WaitFor(const std::string& program, std::string& output,
                                   process_platform::Deadline deadline, bool wakeable,
                                   process_platform::WaitEnd& end) {
  std::optional<Error> failed_read;
  auto waited_for = process_platform::WaitForEnd(*child, output, failed_read, deadline, wakeable);
  if (failed_read) read_error = Error::Wrap("reading the output of " + Quoted(program), std::move(*failed_read));
  if (!waited_for) return Fail(Error::Wrap("waiting for " + Quoted(program), std::move(waited_for.error())));
  end = *waited_for;
  if (end != process_platform::WaitEnd::kEnded) return 0;  // not the status: the caller goes on waiting
  std::lock_guard lock(mutex);
  ended = true;
  auto reaped = process_platform::Reap(*child);
  if (!reaped) {
    const std::string doing =
        (reaped.error().step == process_platform::ReapStep::kExitCode ? "exit code of " : "waiting for ") +
        Quoted(program);
    return Fail(Error::Wrap(doing, std::move(reaped.error().cause)));
  }
  waited = true;
  status = *reaped;
  if (read_error) return Fail(*read_error);
  return status;
}

Command::Command(CommandSetup setup) : setup_(std::move(setup)), impl_(std::make_unique<Impl>()) {}

Command::~Command() {
  // Nobody else holds the command now, so no lock.
  if (impl_->started && !impl_->ended) process_platform::EndUnwaited(*impl_->child);
  // The child's release closes its handles (on Windows its job: what is
  // left of the tree ends).
}

Status Command::Start() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return Fail(Quoted(setup_.program) + " was already started");
  }
  auto child = process_platform::Spawn(setup_);
  if (!child) return Fail(Error::Wrap(Quoted(setup_.program) + " could not be started", std::move(child.error())));
  std::lock_guard lock(impl_->mutex);
  impl_->child = std::move(*child);
  impl_->started = true;
  return {};
}

Result<int> Command::Wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) return Fail(NotStarted(setup_.program));
    if (impl_->waited) return impl_->status;
  }
  process_platform::WaitEnd end{};
  return impl_->WaitFor(setup_.program, output_, std::nullopt, /*wakeable=*/false, end);
}

Status Command::Kill() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->started) return Fail(Quoted(setup_.program) + " was never started");
  if (impl_->ended) return Fail(Quoted(setup_.program) + " has already ended");
  return Reach(setup_.program, process_platform::KillTree(*impl_->child), "killing " + Quoted(setup_.program));
}

Status Command::Terminate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->started) return Fail(Quoted(setup_.program) + " was never started");
  if (impl_->ended) return Fail(Quoted(setup_.program) + " has already ended");
  return Reach(setup_.program, process_platform::AskToEnd(*impl_->child),
               "asking " + Quoted(setup_.program) + " to end");
}

bool Command::started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started;
}

Result<int> RunCommand(Command& command) {
  if (auto started = command.Start(); !started) return std::unexpected(started.error());
  return command.Wait();
}

Result<int> RunCommandFor(Command& command, std::chrono::milliseconds limit) {
  if (auto started = command.Start(); !started) return std::unexpected(started.error());
  return WaitCommandFor(command, limit);
}

Result<int> WaitCommandFor(Command& command, std::chrono::milliseconds limit, std::string_view name,
                           std::stop_token stop) {
  return WaitCommandFor(command, TimeLimit{.limit = limit}, name, std::move(stop));
}

Result<int> WaitCommandFor(Command& command, TimeLimit limit, std::string_view name, std::stop_token stop) {
  using process_platform::WaitEnd;
  Command::Impl& impl = *command.impl_;
  const std::string& program = command.setup().program;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.started) return Fail(NotStarted(program));
    if (impl.waited) return impl.status;
  }
  WaitEnd end = WaitEnd::kEnded;
  bool stop_killed = false;
  bool timed_out = false;
  // Waits until `until`, looking at the stop every kStopLook: a stop kills
  // the tree, and the wait then only waits for the end of what was killed.
  auto wait_until = [&](std::chrono::steady_clock::time_point until) -> Result<int> {
    process_platform::Deadline deadline = until;
    for (;;) {
      if (!stop_killed && stop.stop_requested()) {
        stop_killed = command.Kill().has_value();
        deadline = std::nullopt;
      }
      process_platform::Deadline slice = deadline;
      if (deadline && stop.stop_possible() && !stop.stop_requested()) {
        slice = std::min(*deadline, std::chrono::steady_clock::now() + kStopLook);
      }
      auto waited = impl.WaitFor(program, command.output_, slice, /*wakeable=*/false, end);
      if (!waited || end == WaitEnd::kEnded || std::chrono::steady_clock::now() >= until) return waited;
    }
  };
  Result<int> status = wait_until(std::chrono::steady_clock::now() + limit.limit);
  // Asked first, it may end its own work in the grace it is given.
  if (status && end == WaitEnd::kDeadline && limit.grace.count() > 0 && command.Terminate()) {
    timed_out = true;
    status = wait_until(std::chrono::steady_clock::now() + limit.grace);
  }
  if (status && end != WaitEnd::kEnded) {
    if (end == WaitEnd::kDeadline && command.Kill().has_value()) timed_out = true;
    status = impl.WaitFor(program, command.output_, std::nullopt, /*wakeable=*/false, end);
  }
  const std::string who = name.empty() ? Quoted(program) : std::string(name);
  if (stop_killed) return Fail(Error(who + " was stopped and killed").In(ErrorCategory::kCancelled));
  if (timed_out) {
    return Fail(Error::System(kErrorTimeout,
                              who + " did not end within " + ShowSeconds(limit.limit) + "s and was killed"));
  }
  return status;
}

std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote with no escapes at all;
  // a Windows path holds no quote, so plain quoting always fits.
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    line += ' ';
    AppendArgument(line, arg);
  }
  return line;
}

}  // namespace korvex
