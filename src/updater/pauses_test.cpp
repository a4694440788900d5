#include "updater/pauses.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;

// A waiting host comes back when it may act, spread over the delay, unless
// its long pause ends first; a moment already past brings it back at once.
TEST(Pauses, AWaitingHostComesBackWhenItMayAct) {
  const auto now = std::chrono::sys_seconds{std::chrono::seconds{1'800'000'000}};
  const struct {
    const char* what;
    std::chrono::seconds until;  // from now
    std::chrono::seconds spread;
  } kCases[] = {
      {"in an hour, a rollout's spread", 1h, kEligibleSpread},
      {"in an hour, no spread", 1h, 0s},
      {"after the long pause", 9h, kEligibleSpread},
      {"already past", -5min, 0s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 20; ++i) {
      const auto at = now + std::chrono::seconds(i);
      const std::chrono::milliseconds long_pause = LongPause(at);
      const auto bound = [&](std::chrono::seconds to) {
        return std::clamp<std::chrono::milliseconds>(to - std::chrono::seconds(i), kFirstPause, long_pause);
      };
      const auto pause = PauseUntilEligible(at, now + c.until, c.spread);
      EXPECT_GE(pause, bound(c.until));
      EXPECT_LE(pause, bound(c.until + c.spread));
    }
  }
}

}  // namespace
}  // namespace korvex::updater
