/*
 * Gets local calendar fields from the Windows time zone functions. These start from a count of 100
 * ns ticks since 1601, so the instant is moved to that origin first. The offset comes from turning
 * the local fields back into ticks and subtracting; if a conversion fails, the UTC fields are
 * returned.
 */
#include <windows.h>

#include "log/local_time.h"

namespace korvex::log {
namespace {

constexpr long long kTicksFrom1601To1970 = 116444736000000000LL;  // 100 ns ticks

long long Ticks(const FILETIME& ft) {
  return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const LocalTime utc = ToUtc(t);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  const long long ticks = ms * 10000 + kTicksFrom1601To1970;
  if (ticks < 0) return utc;
  FILETIME utc_ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_st{};
  SYSTEMTIME local_st{};
  FILETIME local_ft{};
  // The zone rules of the instant's own date, not today's bias.
  if (!FileTimeToSystemTime(&utc_ft, &utc_st) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc_st, &local_st) ||
      !SystemTimeToFileTime(&local_st, &local_ft)) {
    return utc;
  }
  LocalTime out;
  out.year = local_st.wYear;
  out.month = local_st.wMonth;
  out.day = local_st.wDay;
  out.hour = local_st.wHour;
  out.minute = local_st.wMinute;
  out.second = local_st.wSecond;
  out.millisecond = local_st.wMilliseconds;
  // The milliseconds are in both counts and cancel out: two hours ahead is 72000000000 / 10000000
  // = 7200.
  out.offset_seconds = static_cast<int>((Ticks(local_ft) - ticks) / 10000000);
  return out;
}

}  // namespace korvex::log
