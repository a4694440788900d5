#include <string>

#include <gtest/gtest.h>

#include "log/local_time.h"
#include "support/scoped_time_zone_posix.h"

namespace korvex::log {
namespace {

// The offset is the one of the instant's own date, not of today.
TEST(LocalTimePosixTest, DaylightSavingOfTheDate) {
  korvex::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto summer = std::chrono::system_clock::time_point(std::chrono::milliseconds(1756218573123));
  const auto winter = std::chrono::system_clock::time_point(std::chrono::milliseconds(1736942400000));
  EXPECT_EQ(FormatRfc3339(ToLocal(summer)), "2025-08-26T16:29:33+02:00");
  EXPECT_EQ(FormatRfc3339(ToLocal(winter)), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(FormatBackupTime(ToLocal(summer)), "2025-08-26T16-29-33.123");
}

}  // namespace
}  // namespace korvex::log
