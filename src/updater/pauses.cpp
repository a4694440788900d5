/*
 * Each call seeds its own generator, so seed_time alone decides the pause; both ends of the draw
 * count, giving 240 to 359 minutes.
 */
#include "updater/pauses.h"

#include <cstdint>
#include <random>

namespace korvex::updater {

std::chrono::minutes LongPause(std::chrono::system_clock::time_point seed_time) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(seed_time.time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<int> extra(0, 119);
  return std::chrono::minutes(240 + extra(generator));
}

}  // namespace korvex::updater
