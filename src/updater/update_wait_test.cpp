#include "updater/update_wait.h"

#include <gtest/gtest.h>

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Saturday 4 January 2025, in UTC throughout.
const sys_seconds kSaturdayNoon = sys_days(std::chrono::year(2025) / 1 / 4) + 12h;
std::chrono::seconds UtcOffset(sys_seconds) { return 0s; }

UpdateWindow SaturdayNight() {
  return UpdateWindow{.days = std::bitset<7>().set(5), .start = 22h, .length = 240min};
}

// A stage still to come is waited for, then the window it falls in; a stage
// reached leaves the window alone to decide.
TEST(UpdateWait, TheStageThenTheWindow) {
  const struct {
    const char* what;
    std::optional<sys_seconds> stage_at;
    std::optional<UpdateWindow> window;
    std::optional<PassWait> wait;
  } kCases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"a stage reached", kSaturdayNoon - 1h, std::nullopt, std::nullopt},
      {"a stage reached this very second", kSaturdayNoon, std::nullopt, std::nullopt},
      {"a stage to come", kSaturdayNoon + 1h, std::nullopt, PassWait{WaitingFor::kRollout, kSaturdayNoon + 1h}},
      {"outside the window", std::nullopt, SaturdayNight(), PassWait{WaitingFor::kWindow, kSaturdayNoon + 10h}},
      {"a stage reached, outside the window", kSaturdayNoon - 1h, SaturdayNight(),
       PassWait{WaitingFor::kWindow, kSaturdayNoon + 10h}},
      {"a stage to come, before the window", kSaturdayNoon + 1h, SaturdayNight(),
       PassWait{WaitingFor::kRollout, kSaturdayNoon + 10h}},
      {"a stage to come inside the window", kSaturdayNoon + 11h, SaturdayNight(),
       PassWait{WaitingFor::kRollout, kSaturdayNoon + 11h}},
      {"a stage to come after the window", kSaturdayNoon + 15h, SaturdayNight(),
       PassWait{WaitingFor::kRollout, kSaturdayNoon + 10h + 7 * 24h}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WaitBeforeUpdate(kSaturdayNoon, c.stage_at, c.window, UtcOffset), c.wait);
  }
  EXPECT_EQ(WaitBeforeUpdate(kSaturdayNoon + 11h, std::nullopt, SaturdayNight(), UtcOffset), std::nullopt);
}

}  // namespace
}  // namespace korvex::updater
