#include <gtest/gtest.h>

#include <string>

#include "log/local_time.h"
#include "support/scoped_time_zone_posix.h"
#include "updater/update_window.h"

namespace korvex::updater {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;

std::string UtcText(sys_seconds at) { return log::FormatRfc3339(log::ToUtc(at)); }

// The host's own zone, through the C library's rules of each date: a
// window whose start the clocks skip on 30 March 2025 opens after the gap,
// one they repeat on 26 October at the first of the two; each closes at its
// wall-clock time.
TEST(LocateUpdateWindowPosix, TheHostsZoneAcrossBothChanges) {
  korvex::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const ZoneOffset local = LocalZone();
  const sys_seconds spring = sys_days(2025y / std::chrono::March / 30) + 1h;  // 02:00 CET, 01:00 UTC
  const sys_seconds autumn = sys_days(2025y / std::chrono::October / 26) + 1h;  // 03:00 CEST, 01:00 UTC
  EXPECT_EQ(local(spring - 1s), 1h);
  EXPECT_EQ(local(spring), 2h);
  EXPECT_EQ(local(autumn - 1s), 2h);
  EXPECT_EQ(local(autumn), 1h);

  auto window = ParseUpdateWindow(json::Value::parse(R"({"days":["Sun"],"start":"02:30","minutes":60})"));
  ASSERT_TRUE(window.has_value()) << window.error().message();

  const WindowPlace before_gap = Locate(*window, spring - 30min, local);
  EXPECT_FALSE(before_gap.open);
  EXPECT_EQ(UtcText(before_gap.opens), UtcText(spring));             // 03:00 CEST
  EXPECT_EQ(UtcText(before_gap.closes), UtcText(spring + 30min));    // 03:30 CEST

  const WindowPlace first = Locate(*window, autumn - 15min, local);  // 02:45 CEST
  EXPECT_TRUE(first.open);
  EXPECT_EQ(UtcText(first.opens), UtcText(autumn - 30min));          // 02:30 CEST
  EXPECT_EQ(UtcText(first.closes), UtcText(autumn + 1h + 30min));    // 03:30 CET

  const WindowPlace second = Locate(*window, autumn + 45min, local);  // 02:45 CET
  EXPECT_TRUE(second.open);
  EXPECT_EQ(UtcText(second.opens), UtcText(first.opens));
  const WindowPlace after = Locate(*window, autumn + 1h + 30min, local);  // 03:30 CET
  EXPECT_FALSE(after.open);
  const sys_seconds next_sunday = sys_days(2025y / std::chrono::November / 2);
  EXPECT_EQ(UtcText(after.opens), UtcText(next_sunday + 1h + 30min));  // 02:30 CET
}

}  // namespace
}  // namespace korvex::updater
