// A stop asked of this process from outside it. POSIX: SIGINT or SIGTERM,
// routed to Wait for as long as the object lives (the former dispositions
// come back afterwards). Windows has no such request for a process, so a
// parent that started this one as a stoppable Command (base/process.h)
// hands it an event instead, named by kStopEventVariable; Terminate sets
// it. A process started any other way has none: only the caller's token
// ends Wait there.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace korvex {

// Windows: the environment variable that tells a stoppable child the
// decimal value of its inherited stop event's handle.
inline constexpr std::string_view kStopEventVariable = "KORVEX_STOP_EVENT";

class StopSignals {
 public:
  // Installed before the work starts, so that a signal during its start is
  // not lost. On Windows it takes the stop event once: the variable is
  // removed from the environment whatever it holds, so that no program
  // this process starts sees it, and a value that names no inherited
  // waitable handle fails the install.
  [[nodiscard]] static Result<std::unique_ptr<StopSignals>> Install();
  virtual ~StopSignals() = default;

  // Blocks until a stop was asked (also one asked before the call), or
  // until `cancel` is stopped: then an error that IsCancelled, so that the
  // thread waiting here can be joined once the work ended by itself.
  [[nodiscard]] virtual Status Wait(std::stop_token cancel = {}) = 0;
};

}  // namespace korvex
