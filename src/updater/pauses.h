// The pauses between update passes, and how a pass worker tells the service
// which one follows: the service waits, the worker decides.
#pragma once

#include <chrono>

namespace korvex::updater {

// Before the first pass of a service.
inline constexpr std::chrono::seconds kFirstPause{1};
// After a pass that could not get its work done and may well do it soon:
// no answer from the backend, a transfer cut on the way, another updater.
inline constexpr std::chrono::seconds kRetryPause{300};

// A pass worker's exit statuses: 0 asks for the long pause, this one for
// kRetryPause; any other (a crash included) is logged and takes kRetryPause.
inline constexpr int kRetryExitStatus = 75;

// The pause after a completed pass: 240 minutes plus 0 to 119 minutes drawn
// from a generator seeded with the given time (nanoseconds since the epoch).
[[nodiscard]] std::chrono::minutes LongPause(std::chrono::system_clock::time_point seed_time);

// A waiting host's share of the fleet's arrival: the longest random delay
// after the moment it may act, for a rollout's stage.
inline constexpr std::chrono::minutes kEligibleSpread{10};

// The pause after a pass whose host waits until `eligible_at`: the long
// pause, or less when the host may act before it ends, then at
// `eligible_at` plus a random delay of up to `spread` (seeded with `now`,
// as LongPause), so that a fleet does not arrive at once. Never less than
// kFirstPause.
[[nodiscard]] std::chrono::milliseconds PauseUntilEligible(std::chrono::system_clock::time_point now,
                                                           std::chrono::sys_seconds eligible_at,
                                                           std::chrono::seconds spread);

}  // namespace korvex::updater
