#include "updater/update_wait.h"

namespace korvex::updater {

std::optional<PassWait> WaitBeforeUpdate(std::chrono::sys_seconds now,
                                         std::optional<std::chrono::sys_seconds> stage_at,
                                         const std::optional<UpdateWindow>& window, const ZoneOffset& zone) {
  const bool staged = stage_at && *stage_at > now;
  const std::chrono::sys_seconds from = staged ? *stage_at : now;
  if (window) {
    if (const WindowPlace place = Locate(*window, from, zone); !place.open) {
      return PassWait{staged ? WaitingFor::kRollout : WaitingFor::kWindow, place.opens};
    }
  }
  if (staged) return PassWait{WaitingFor::kRollout, *stage_at};
  return std::nullopt;
}

}  // namespace korvex::updater
