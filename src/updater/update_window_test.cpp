#include "updater/update_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log/local_time.h"

namespace korvex::updater {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

json::Value WindowJson(const char* text) { return json::Value::parse(text); }

TEST(ParseUpdateWindow, ReadsTheMemberOrNamesWhatIsWrong) {
  constexpr const char* kDays = "update_window.days must list days as \"Mon\" to \"Sun\"";
  constexpr const char* kStart = "update_window.start must be a time \"HH:MM\"";
  constexpr const char* kMinutes = "update_window.minutes must be a whole number from 30 to 1440";
  const struct {
    const char* json;
    const char* days;  // Monday first, on success
    int start;
    int length;
    const char* error = "";
  } cases[] = {
      {R"({"days":["Mon","Sat"],"start":"02:30","minutes":90})", "1000010", 150, 90},
      {R"({"DAYS":["Sun"],"Start":"00:00","MINUTES":30})", "0000001", 0, 30},
      {R"({"days":["Tue","Tue","Wed"],"start":"23:59","minutes":1440,"note":"x"})", "0110000", 1439, 1440},
      {R"({"days":["Mon","Tue","Wed","Thu","Fri","Sat","Sun"],"start":"12:05","minutes":60})", "1111111", 725, 60},
      // The exact key wins over another spelling, wherever it stands.
      {R"({"days":["Mon"],"start":"01:00","minutes":60,"Minutes":20})", "1000000", 60, 60},

      {"null", "", 0, 0, "update_window must be an object"},
      {R"(["Mon"])", "", 0, 0, "update_window must be an object"},
      {R"("Mon 02:00 60")", "", 0, 0, "update_window must be an object"},

      {R"({"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":null,"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":[],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":"Mon","start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":["mon"],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":["MON"],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":["Monday"],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":[" Mon"],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":["Mon",null],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":[1],"start":"02:00","minutes":60})", "", 0, 0, kDays},
      {R"({"days":[["Mon"]],"start":"02:00","minutes":60})", "", 0, 0, kDays},

      {R"({"days":["Mon"],"minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":null,"minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"24:00","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"23:60","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"2:30","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"02:30:00","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"0230","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"02.30","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"+2:30","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"ab:cd","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":"","minutes":60})", "", 0, 0, kStart},
      {R"({"days":["Mon"],"start":230,"minutes":60})", "", 0, 0, kStart},

      {R"({"days":["Mon"],"start":"02:00"})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":null})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":29})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":1441})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":0})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":-60})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":60.5})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":60.0})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":"60"})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":true})", "", 0, 0, kMinutes},
      // Past 32 bits, where reading it as an int wraps round to 60, and past
      // the signed 64-bit range.
      {R"({"days":["Mon"],"start":"02:00","minutes":4294967356})", "", 0, 0, kMinutes},
      {R"({"days":["Mon"],"start":"02:00","minutes":18446744073709551615})", "", 0, 0, kMinutes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto window = ParseUpdateWindow(WindowJson(c.json));
    if (*c.error != '\0') {
      ASSERT_FALSE(window.has_value());
      EXPECT_EQ(window.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(window.has_value()) << window.error().message();
    std::string days;
    for (std::size_t i = 0; i < 7; ++i) days += window->days[i] ? '1' : '0';
    EXPECT_EQ(days, c.days);
    EXPECT_EQ(window->start, minutes(c.start));
    EXPECT_EQ(window->length, minutes(c.length));
  }
}

// Central European rules: UTC+1, and UTC+2 from the last Sunday of March
// 01:00 UTC to the last Sunday of October 01:00 UTC.
seconds CentralEuropean(sys_seconds at) {
  using namespace std::chrono_literals;
  const std::chrono::year year = std::chrono::year_month_day(std::chrono::floor<days>(at)).year();
  const sys_seconds summer = sys_days(year / std::chrono::March / std::chrono::Sunday[std::chrono::last]) + 1h;
  const sys_seconds winter = sys_days(year / std::chrono::October / std::chrono::Sunday[std::chrono::last]) + 1h;
  return at >= summer && at < winter ? 2h : 1h;
}

// "2025-03-30 03:00+02": a wall-clock time and its offset, so that a case
// reads as the clock on the wall did.
sys_seconds WallClock(const char* text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, offset = 0;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d%d", &year, &month, &day, &hour, &minute, &offset), 6) << text;
  const auto date = std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                    std::chrono::day(static_cast<unsigned>(day));
  return sys_days(date) + hours(hour - offset) + minutes(minute);
}

std::string Utc(sys_seconds at) { return log::FormatRfc3339(log::ToUtc(at)); }

std::string Describe(const WindowPlace& place) {
  return std::string(place.open ? "open " : "closed, next ") + Utc(place.opens) + " to " + Utc(place.closes);
}

UpdateWindow WindowOf(const char* json) {
  auto window = ParseUpdateWindow(WindowJson(json));
  EXPECT_TRUE(window.has_value()) << json;
  return window.value_or(UpdateWindow{});
}

// 2025: Mon 13 and Wed 15 January; the clocks go forward on Sunday 30
// March (02:00 CET to 03:00 CEST) and back on Sunday 26 October (03:00
// CEST to 02:00 CET).
TEST(LocateUpdateWindow, InAZoneWithDaylightSaving) {
  constexpr const char* kWed = R"({"days":["Wed"],"start":"02:00","minutes":180})";
  constexpr const char* kMonNight = R"({"days":["Mon"],"start":"23:00","minutes":120})";
  constexpr const char* kMonFri = R"({"days":["Mon","Fri"],"start":"02:00","minutes":60})";
  constexpr const char* kSun0230 = R"({"days":["Sun"],"start":"02:30","minutes":60})";
  constexpr const char* kSun0130 = R"({"days":["Sun"],"start":"01:30","minutes":120})";
  constexpr const char* kSat = R"({"days":["Sat"],"start":"04:00","minutes":60})";
  constexpr const char* kAlways =
      R"({"days":["Mon","Tue","Wed","Thu","Fri","Sat","Sun"],"start":"00:00","minutes":1440})";
  const struct {
    const char* what;
    const char* window;
    const char* now;
    bool open;
    const char* opens;
    const char* closes;
  } cases[] = {
      {"inside", kWed, "2025-01-15 03:00+01", true, "2025-01-15 02:00+01", "2025-01-15 05:00+01"},
      {"at its opening", kWed, "2025-01-15 02:00+01", true, "2025-01-15 02:00+01", "2025-01-15 05:00+01"},
      {"before", kWed, "2025-01-15 01:59+01", false, "2025-01-15 02:00+01", "2025-01-15 05:00+01"},
      {"at its closing", kWed, "2025-01-15 05:00+01", false, "2025-01-22 02:00+01", "2025-01-22 05:00+01"},
      {"after", kWed, "2025-01-15 18:00+01", false, "2025-01-22 02:00+01", "2025-01-22 05:00+01"},
      {"the day after a listed day", kWed, "2025-01-16 03:00+01", false, "2025-01-22 02:00+01",
       "2025-01-22 05:00+01"},

      {"across midnight, opened yesterday", kMonNight, "2025-01-14 00:30+01", true, "2025-01-13 23:00+01",
       "2025-01-14 01:00+01"},
      {"across midnight, closed", kMonNight, "2025-01-14 01:00+01", false, "2025-01-20 23:00+01",
       "2025-01-21 01:00+01"},
      {"across midnight, the day it opens", kMonNight, "2025-01-13 23:59+01", true, "2025-01-13 23:00+01",
       "2025-01-14 01:00+01"},

      {"a day not listed", kMonFri, "2025-01-15 02:30+01", false, "2025-01-17 02:00+01", "2025-01-17 03:00+01"},
      {"the next listed day in the next week", kMonFri, "2025-01-17 04:00+01", false, "2025-01-20 02:00+01",
       "2025-01-20 03:00+01"},

      // 02:30 does not exist on 30 March: the window opens at 03:00 CEST and
      // closes at 03:30 as on any day.
      {"starting in the spring gap, before", kSun0230, "2025-03-30 01:30+01", false, "2025-03-30 03:00+02",
       "2025-03-30 03:30+02"},
      {"starting in the spring gap, inside", kSun0230, "2025-03-30 03:10+02", true, "2025-03-30 03:00+02",
       "2025-03-30 03:30+02"},
      // 02:30 happens twice on 26 October: the window opens at the first and
      // closes at 03:30, which comes once, after the second.
      {"starting twice on the fall-back day, before", kSun0230, "2025-10-26 01:00+02", false,
       "2025-10-26 02:30+02", "2025-10-26 03:30+01"},
      {"starting twice on the fall-back day, inside", kSun0230, "2025-10-26 02:45+02", true,
       "2025-10-26 02:30+02", "2025-10-26 03:30+01"},
      {"starting twice on the fall-back day, at the second", kSun0230, "2025-10-26 02:45+01", true,
       "2025-10-26 02:30+02", "2025-10-26 03:30+01"},

      // Its close is wall-clock time: 01:30 to 03:30 on both change days.
      {"over the spring change", kSun0130, "2025-03-30 03:15+02", true, "2025-03-30 01:30+01",
       "2025-03-30 03:30+02"},
      {"over the spring change, closed", kSun0130, "2025-03-30 03:30+02", false, "2025-04-06 01:30+02",
       "2025-04-06 03:30+02"},
      {"over the fall-back change", kSun0130, "2025-10-26 03:15+01", true, "2025-10-26 01:30+02",
       "2025-10-26 03:30+01"},
      {"over the fall-back change, closed", kSun0130, "2025-10-26 03:30+01", false, "2025-11-02 01:30+01",
       "2025-11-02 03:30+01"},

      // The next window has the offset of its own date, not of now.
      {"next window after the spring change", kSat, "2025-03-29 12:00+01", false, "2025-04-05 04:00+02",
       "2025-04-05 05:00+02"},
      {"next window after the fall-back change", kSat, "2025-10-25 12:00+02", false, "2025-11-01 04:00+01",
       "2025-11-01 05:00+01"},

      {"every day, all day", kAlways, "2025-01-15 12:00+01", true, "2025-01-15 00:00+01", "2025-01-16 00:00+01"},
      {"every day, at midnight", kAlways, "2025-01-16 00:00+01", true, "2025-01-16 00:00+01",
       "2025-01-17 00:00+01"},
      // A 23-hour and a 25-hour day are whole days of the window too.
      {"every day, the short day", kAlways, "2025-03-30 23:30+02", true, "2025-03-30 00:00+01",
       "2025-03-31 00:00+02"},
      {"every day, the long day", kAlways, "2025-10-26 23:30+01", true, "2025-10-26 00:00+02",
       "2025-10-27 00:00+01"},
      {"a day's window ends at the same wall time the next day", R"({"days":["Sat"],"start":"23:59","minutes":1440})",
       "2025-03-30 23:30+02", true, "2025-03-29 23:59+01", "2025-03-30 23:59+02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.window + " at " + c.now);
    const WindowPlace expected{.open = c.open, .opens = WallClock(c.opens), .closes = WallClock(c.closes)};
    EXPECT_EQ(Describe(Locate(WindowOf(c.window), WallClock(c.now), CentralEuropean)), Describe(expected));
  }
}

// Every moment of the weeks around both changes of the clocks, minute by
// minute on a stride that meets every quarter hour: where a window stands
// agrees with where its own edges stand.
TEST(LocateUpdateWindow, EdgesAgreeAroundTheChanges) {
  const char* const windows[] = {
      R"({"days":["Sun"],"start":"02:30","minutes":60})",
      R"({"days":["Sat","Sun"],"start":"23:30","minutes":240})",
      R"({"days":["Mon","Tue","Wed","Thu","Fri","Sat","Sun"],"start":"02:00","minutes":1440})",
  };
  const char* const weeks[] = {"2025-03-26 00:00+01", "2025-10-22 00:00+02"};
  for (const char* json : windows) {
    const UpdateWindow window = WindowOf(json);
    for (const char* first : weeks) {
      for (sys_seconds now = WallClock(first); now < WallClock(first) + days(8); now += minutes(13)) {
        SCOPED_TRACE(std::string(json) + " at " + Utc(now));
        const WindowPlace place = Locate(window, now, CentralEuropean);
        // Its length on the wall clock, an hour more or less on a change day.
        ASSERT_LE(place.closes - place.opens, window.length + hours(1));
        ASSERT_GE(place.closes - place.opens, window.length - hours(1));
        if (place.open) {
          ASSERT_TRUE(place.opens <= now && now < place.closes) << Describe(place);
        } else {
          ASSERT_LT(now, place.opens) << Describe(place);
          // Closed until it opens, then open in that very window.
          const WindowPlace before = Locate(window, place.opens - seconds(1), CentralEuropean);
          ASSERT_FALSE(before.open) << Describe(before);
          ASSERT_EQ(before.opens, place.opens) << Describe(before);
          const WindowPlace then = Locate(window, place.opens, CentralEuropean);
          ASSERT_TRUE(then.open) << Describe(then);
          ASSERT_EQ(then.opens, place.opens) << Describe(then);
        }
      }
    }
  }
}

TEST(LocateUpdateWindow, NoDayListedNeverOpens) {
  const WindowPlace place = Locate(UpdateWindow{.start = minutes(0), .length = minutes(1440)},
                                   WallClock("2025-01-15 12:00+01"), CentralEuropean);
  EXPECT_FALSE(place.open);
  EXPECT_EQ(place.opens, sys_seconds::max());
}

}  // namespace
}  // namespace korvex::updater
