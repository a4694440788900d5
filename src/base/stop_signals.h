// A stop asked of this process from outside it. POSIX: SIGINT or SIGTERM,
// routed to Wait for as long as the object lives (the former dispositions
// come back afterwards). Windows has no such request for a process: a
// service's stop comes from its manager and a worker ends with its job, so
// there only the caller's token ends Wait.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"

namespace korvex {

class StopSignals {
 public:
  // Installed before the work starts, so that a signal during its start is
  // not lost.
  [[nodiscard]] static Result<std::unique_ptr<StopSignals>> Install();
  virtual ~StopSignals() = default;

  // Blocks until a stop was asked (also one asked before the call), or
  // until `cancel` is stopped: then an error that IsCancelled, so that the
  // thread waiting here can be joined once the work ended by itself.
  [[nodiscard]] virtual Status Wait(std::stop_token cancel = {}) = 0;
};

}  // namespace korvex
