// The service host: registers, controls, queries and runs a program as a
// Windows service. The work lives in a Program (Start/Stop); the host does
// the talking to the service control manager, so the same Program runs
// interactively in a console too. On POSIX the host runs the program in the
// foreground (SIGINT/SIGTERM call Stop) and refuses service actions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::service {

// Registration settings. Start type (automatic), account (LocalSystem) and
// binary path (the running executable, no arguments) are fixed by the host.
struct Config {
  std::string name;          // required
  std::string display_name;  // empty: the name
  std::string description;   // empty: none registered
  bool delayed_auto_start = false;
  std::string on_failure;  // "restart" or empty for no failure action
  std::chrono::milliseconds on_failure_delay{0};
  std::uint32_t on_failure_reset_period_seconds = 0;
};

// What the host runs. Start and Stop come on the host's own thread.
class Program {
 public:
  virtual ~Program() = default;
  virtual Status Start() = 0;  // must return promptly; the work runs on its own thread
  // Ends the work; when it returns, nothing of it runs.
  virtual Status Stop() = 0;
  // Given before Start: the program calls `ended` once, from its own
  // thread, when its work ended by itself (a start-up failure leaves it
  // nothing to do). Run then returns without a Stop, and the caller decides
  // how the process ends. A program that ends on Stop alone ignores it.
  virtual void OnEnded(std::function<void()> ended) { (void)ended; }
};

// The status number printed for -status.
enum class State : int { kUnknown = 0, kRunning = 1, kStopped = 2 };

// The five actions of Control, in the order the "Valid actions" message lists them.
inline constexpr std::array<std::string_view, 5> kControlActions = {"start", "stop", "restart", "install",
                                                                    "uninstall"};

class Host {
 public:
  virtual ~Host() = default;

  // The state of the service; kUnknown with an error when it cannot be read
  // ("the service is not installed", "unknown status N", a system error).
  virtual Result<State> QueryState() = 0;
  // One of kControlActions. Every failure comes back as
  // "Failed to <action> <display name>: <cause>".
  virtual Status Control(std::string_view action) = 0;
  // Runs the program under the service control manager, or interactively
  // (Start, wait for Ctrl+C, Stop) when not started by it. Returns once the
  // program was stopped, or at once when it ended by itself. In that case,
  // under the service control manager, the service still counts as running
  // there: the caller's ending of the process is then a failure in its
  // eyes, to which its failure actions apply. So the caller ends the
  // process next, and does not destroy the host first.
  virtual Status Run() = 0;
};

// Makes the platform's host. Fails when the config has no name. The program
// must outlive the host.
[[nodiscard]] Result<std::unique_ptr<Host>> CreateHost(Config config, Program& program);

// Whether this process runs interactively, i.e. was not started by the
// service control manager.
[[nodiscard]] bool Interactive();

// How long the system gives a service to stop: at shutdown, before it ends
// the service's process, and what a stop control waits for. On Windows the
// registry's WaitToKillServiceTimeout (20 s when it cannot be read; Windows
// 10 and later ship 5 s); POSIX has no such setting and gives a fixed 20 s.
[[nodiscard]] std::chrono::milliseconds KillTimeout();

}  // namespace korvex::service
