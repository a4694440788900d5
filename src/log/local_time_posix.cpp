/*
 * Gets local calendar fields from localtime_r and takes the offset from the same result, so that
 * it fits the date. The milliseconds come from ToUtc, as tm has none.
 */
#include <time.h>

#include "log/local_time.h"

namespace korvex::log {

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const LocalTime utc = ToUtc(t);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Division rounds towards zero, so a negative remainder takes off one more second.
  const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  tm fields{};
  if (localtime_r(&secs, &fields) == nullptr) return utc;
  LocalTime out;
  out.year = fields.tm_year + 1900;
  out.month = fields.tm_mon + 1;
  out.day = fields.tm_mday;
  out.hour = fields.tm_hour;
  out.minute = fields.tm_min;
  out.second = fields.tm_sec;
  out.millisecond = utc.millisecond;
  out.offset_seconds = static_cast<int>(fields.tm_gmtoff);
  return out;
}

}  // namespace korvex::log
