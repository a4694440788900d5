// Calendar fields of an instant in the machine's local time zone, and the
// fixed-width texts the log layouts and backup names are made of.
#pragma once

#include <chrono>
#include <string>

namespace korvex::log {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int offset_seconds = 0;  // local time minus UTC
};

// The instant in the local zone, daylight saving time of that date included
// (platform file). Falls back to UTC when the zone cannot be applied.
[[nodiscard]] LocalTime ToLocal(std::chrono::system_clock::time_point t);
// The instant in UTC (offset 0).
[[nodiscard]] LocalTime ToUtc(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD hh:mm:ss"
[[nodiscard]] std::string FormatTimestamp(const LocalTime& t);
// "YYYY-MM-DDThh:mm:ss+02:00", or "...Z" at offset 0.
[[nodiscard]] std::string FormatRfc3339(const LocalTime& t);
// "YYYY-MM-DDThh-mm-ss.mmm": sorts as it counts, so names compare as times.
[[nodiscard]] std::string FormatBackupTime(const LocalTime& t);

}  // namespace korvex::log
