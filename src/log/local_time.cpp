#include "log/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/contract_texts.h"

namespace korvex::log {
namespace {

// Days since 1970-01-01 to year/month/day in the proleptic Gregorian calendar.
void CivilFromDays(long long z, int& year, int& month, int& day) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its year and each era of 400
  // years has 146097 days.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 2000-02-29 doy is 365, so mp = 1827 / 153 = 11, the month is
  // 2 and the day 365 - 337 + 1 = 29.
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

LocalTime ToUtc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // Rounds down: -1 ms gives second -1 and day -1, leaving 86399 s and 999 ms, which is
  // 23:59:59.999.
  const long long secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const long long rest = secs - days * 86400;
  LocalTime out;
  CivilFromDays(days, out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  out.millisecond = static_cast<int>(ms - secs * 1000);
  return out;
}

std::string FormatTimestamp(const LocalTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, contract::kTimestampFormat, t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buffer;
}

std::string FormatRfc3339(const LocalTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, contract::kRfc3339Format, t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string out = buffer;
  if (t.offset_seconds == 0) return out + std::string(contract::kRfc3339Utc);
  const int minutes = std::abs(t.offset_seconds) / 60;
  std::snprintf(buffer, sizeof buffer, contract::kRfc3339OffsetFormat, t.offset_seconds < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return out + buffer;
}

std::string FormatBackupTime(const LocalTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return buffer;
}

}  // namespace korvex::log
