#include "updater/pauses.h"

#include <cstdint>
#include <algorithm>
#include <random>

namespace korvex::updater {

std::chrono::minutes LongPause(std::chrono::system_clock::time_point seed_time) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(seed_time.time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<int> extra(0, 119);
  return std::chrono::minutes(240 + extra(generator));
}

std::chrono::milliseconds PauseUntilEligible(std::chrono::system_clock::time_point now,
                                             std::chrono::sys_seconds eligible_at, std::chrono::seconds spread) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed) ^ 0x9e3779b97f4a7c15ULL);
  std::uniform_int_distribution<std::int64_t> delay(0, std::max<std::int64_t>(0, spread.count()));
  const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(eligible_at - now) +
                     std::chrono::seconds(delay(generator));
  const std::chrono::milliseconds long_pause = LongPause(now);
  return std::clamp<std::chrono::milliseconds>(until, kFirstPause, long_pause);
}

}  // namespace korvex::updater
