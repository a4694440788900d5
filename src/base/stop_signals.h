// A stop asked of this process from outside it. POSIX: SIGINT or SIGTERM,
// routed to Wait for as long as the object lives (the former dispositions
// come back afterwards). Windows has no such request for a process: a
// service's stop comes from its manager and a worker ends with its job, so
// there Wait never returns.
#pragma once

#include <memory>

#include "base/error.h"

namespace korvex {

class StopSignals {
 public:
  // Installed before the work starts, so that a signal during its start is
  // not lost.
  [[nodiscard]] static Result<std::unique_ptr<StopSignals>> Install();
  virtual ~StopSignals() = default;

  // Blocks until a stop was asked (also one asked before the call).
  [[nodiscard]] virtual Status Wait() = 0;
};

}  // namespace korvex
