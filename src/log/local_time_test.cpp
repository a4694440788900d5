/*
 * Checks UTC fields, local fields and text layouts without knowing the machine's zone. ToUtc is
 * compared with known dates. ToLocal is checked by going back: DaysFromCivil turns its date into
 * days, and these with the time of day, less the offset, must give the starting instant.
 */
#include "log/local_time.h"

#include <gtest/gtest.h>

namespace korvex::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point At(long long ms) { return system_clock::time_point(milliseconds(ms)); }

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(int y, int m, int d) {
  // Years run from March, so January and February count with the year before. 1970-01-01 gives era
  // 4, yoe 369 and doy 306, and so 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TEST(LocalTimeTest, UtcFieldsOfKnownInstants) {
  struct Case {
    long long ms;
    const char* expected;  // backup-name form
  };
  // The negative instants lie one millisecond before a midnight and fail if rounding goes towards
  // zero.
  const Case cases[] = {
      {1756218573123, "2025-08-26T14-29-33.123"}, {0, "1970-01-01T00-00-00.000"},
      {-1, "1969-12-31T23-59-59.999"},            {-86400001, "1969-12-30T23-59-59.999"},
      {951782400000, "2000-02-29T00-00-00.000"},  {4102444799999, "2099-12-31T23-59-59.999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    const LocalTime utc = ToUtc(At(c.ms));
    EXPECT_EQ(FormatBackupTime(utc), c.expected);
    EXPECT_EQ(utc.offset_seconds, 0);
  }
}

// Whatever the machine's zone, the local fields minus the offset are the instant.
TEST(LocalTimeTest, LocalFieldsAgreeWithOffset) {
  // The second instant is the last millisecond of 2024 in UTC, so east of it the local date is
  // already in the next year.
  for (long long ms : {1756218573123LL, 1735689599999LL, 1719792000000LL, 86400000LL}) {
    SCOPED_TRACE(ms);
    const LocalTime local = ToLocal(At(ms));
    const long long seconds = DaysFromCivil(local.year, local.month, local.day) * 86400 + local.hour * 3600LL +
                              local.minute * 60LL + local.second - local.offset_seconds;
    EXPECT_EQ(seconds * 1000 + local.millisecond, ms);
    EXPECT_EQ(local.offset_seconds % 60, 0);
  }
}

TEST(LocalTimeTest, Layouts) {
  // Fields of one digit show the zero padding; the last value is the offset.
  LocalTime t{2025, 8, 6, 4, 9, 3, 7, 0};
  EXPECT_EQ(FormatTimestamp(t), "2025-08-06 04:09:03");
  EXPECT_EQ(FormatBackupTime(t), "2025-08-06T04-09-03.007");

  struct Case {
    int offset;
    const char* expected;
  };
  const Case cases[] = {
      {0, "2025-08-06T04:09:03Z"},
      {7200, "2025-08-06T04:09:03+02:00"},
      {-19800, "2025-08-06T04:09:03-05:30"},
      {20700, "2025-08-06T04:09:03+05:45"},
  };
  for (const Case& c : cases) {
    t.offset_seconds = c.offset;
    EXPECT_EQ(FormatRfc3339(t), c.expected);
  }
}

}  // namespace
}  // namespace korvex::log
