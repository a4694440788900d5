#include "updater/update_window.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/local_time.h"

namespace korvex::updater {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::int64_t kShortest = 30;
constexpr std::int64_t kLongest = 24 * 60;

constexpr const char* kNotAnObject = "update_window must be an object";
constexpr const char* kBadDays = "update_window.days must list days as \"Mon\" to \"Sun\"";
constexpr const char* kBadStart = "update_window.start must be a time \"HH:MM\"";
constexpr const char* kBadMinutes = "update_window.minutes must be a whole number from 30 to 1440";

Result<std::bitset<7>> ReadDays(const json::Value& object) {
  const json::Value* member = json::FindMember(object, "days");
  if (member == nullptr || !member->is_array() || member->empty()) return Fail(kBadDays);
  std::bitset<7> listed;
  for (const json::Value& item : *member) {
    if (!item.is_string()) return Fail(kBadDays);
    const auto name = std::find(kDayNames.begin(), kDayNames.end(), item.get_ref<const std::string&>());
    if (name == kDayNames.end()) return Fail(kBadDays);
    listed.set(static_cast<std::size_t>(name - kDayNames.begin()));
  }
  return listed;
}

int Digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

Result<minutes> ReadStart(const json::Value& object) {
  const json::Value* member = json::FindMember(object, "start");
  if (member == nullptr || !member->is_string()) return Fail(kBadStart);
  const std::string& text = member->get_ref<const std::string&>();
  if (text.size() != 5 || text[2] != ':') return Fail(kBadStart);
  const int digits[] = {Digit(text[0]), Digit(text[1]), Digit(text[3]), Digit(text[4])};
  if (std::ranges::any_of(digits, [](int d) { return d < 0; })) return Fail(kBadStart);
  const int hour = digits[0] * 10 + digits[1];
  const int minute = digits[2] * 10 + digits[3];
  if (hour > 23 || minute > 59) return Fail(kBadStart);
  return minutes(hour * 60 + minute);
}

Result<minutes> ReadLength(const json::Value& object) {
  const json::Value* member = json::FindMember(object, "minutes");
  // A number above the signed range reads as negative and is refused too.
  if (member == nullptr || !member->is_number_integer()) return Fail(kBadMinutes);
  const auto value = member->get<std::int64_t>();
  if (value < kShortest || value > kLongest) return Fail(kBadMinutes);
  return minutes(value);
}

// The first instant whose local wall-clock time is `wall` (a local time
// written as if it were UTC), or the first instant after the gap when the
// clocks skip it. The clocks change at most once in two days, so the
// offsets a day either side are the only two that can apply.
sys_seconds FirstInstantAt(sys_seconds wall, const ZoneOffset& zone) {
  const seconds before = zone(wall - days(1));
  const seconds after = zone(wall + days(1));
  const sys_seconds under_before = wall - before;
  const sys_seconds under_after = wall - after;
  const bool before_holds = zone(under_before) == before;
  const bool after_holds = zone(under_after) == after;
  if (before_holds && after_holds) return std::min(under_before, under_after);  // twice: the first
  if (before_holds) return under_before;
  if (after_holds) return under_after;
  // In the gap: the clocks moved between the two readings. Bisect for the
  // first second of the new offset.
  sys_seconds low = std::min(under_before, under_after);
  sys_seconds high = std::max(under_before, under_after);
  const seconds at_low = zone(low);
  while (high - low > seconds(1)) {
    const sys_seconds middle = low + (high - low) / 2;
    if (zone(middle) == at_low) low = middle;
    else high = middle;
  }
  return high;
}

}  // namespace

Result<UpdateWindow> ParseUpdateWindow(const json::Value& member) {
  if (!member.is_object()) return Fail(kNotAnObject);
  auto listed = ReadDays(member);
  if (!listed) return Fail(listed.error());
  auto start = ReadStart(member);
  if (!start) return Fail(start.error());
  auto length = ReadLength(member);
  if (!length) return Fail(length.error());
  return UpdateWindow{.days = *listed, .start = *start, .length = *length};
}

ZoneOffset LocalZone() {
  return [](sys_seconds at) { return seconds(log::ToLocal(at).offset_seconds); };
}

WindowPlace Locate(const UpdateWindow& window, sys_seconds now, const ZoneOffset& zone) {
  const sys_days today = std::chrono::floor<days>(now + zone(now));  // the local date
  std::optional<WindowPlace> holding;
  // From two days back: a window may run past the next midnight, and past
  // the one after when the clocks go forward. Eight ahead reach the same
  // weekday next week whatever the clocks do.
  for (int i = -2; i <= 8; ++i) {
    const sys_days day = today + days(i);
    if (!window.OpensOn(std::chrono::weekday(day))) continue;
    const sys_seconds opens = FirstInstantAt(day + window.start, zone);
    // Closed at the wall-clock time its length after the start: what an
    // operator reads as "02:00 to 06:00" stays so on the days the clocks change.
    const sys_seconds closes = std::max(opens, FirstInstantAt(day + window.start + window.length, zone));
    if (opens > now) return holding.value_or(WindowPlace{.open = false, .opens = opens, .closes = closes});
    if (now < closes && (!holding || closes > holding->closes)) {
      holding = WindowPlace{.open = true, .opens = opens, .closes = closes};
    }
  }
  if (holding) return *holding;
  return {.open = false, .opens = sys_seconds::max(), .closes = sys_seconds::max()};
}

}  // namespace korvex::updater
