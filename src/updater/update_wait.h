// Whether an update may begin now, or what it waits for: the host's stage of
// a staged rollout, then its update window. Only the stop of a running
// agent waits; the pass asks, installs, starts and downloads ahead as ever.
#pragma once

#include <chrono>
#include <optional>

#include "updater/pass_result.h"
#include "updater/update_window.h"

namespace korvex::updater {

// None when the update may begin at `now`; else what it waits for and the
// first moment it may begin: the stage's time `stage_at` when that is still
// to come (or the first window opening at or after it), else the window's
// next opening.
[[nodiscard]] std::optional<PassWait> WaitBeforeUpdate(std::chrono::sys_seconds now,
                                                       std::optional<std::chrono::sys_seconds> stage_at,
                                                       const std::optional<UpdateWindow>& window,
                                                       const ZoneOffset& zone);

}  // namespace korvex::updater
