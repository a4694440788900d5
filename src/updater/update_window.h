// The update window: when a running agent may be stopped for an update, in
// the host's local wall-clock time. The configuration's optional member
//   "update_window": {"days": ["Mon", "Sat"], "start": "02:30", "minutes": 90}
// is read here, and Locate says where a moment stands against it. Nothing
// here reads a clock or the host's zone but LocalZone, so that daylight
// saving can be tested with a zone of the test's own on every platform.
#pragma once

#include <bitset>
#include <chrono>
#include <functional>

#include "base/error.h"
#include "base/json_decode.h"

namespace korvex::updater {

struct UpdateWindow {
  // Index 0 is Monday, 6 Sunday: the ISO weekday minus one.
  std::bitset<7> days;
  // The local wall-clock time it opens, after local midnight: 0 to 1439.
  std::chrono::minutes start{0};
  // From its start to its close on the local wall clock: 30 to 1440.
  std::chrono::minutes length{0};

  [[nodiscard]] bool OpensOn(std::chrono::weekday day) const { return days[day.iso_encoding() - 1]; }
};

// The value of the member "update_window" (the caller handles a missing or
// null member). Keys match in any letter case; unknown keys are ignored.
// Day names are exactly "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun",
// letter case included ("mon" is an error); a day listed twice counts once.
// Every member is required, and a missing one is malformed like a wrong
// one: a window never comes out wider than the file says. Errors:
//   "update_window must be an object"
//   "update_window.days must list days as \"Mon\" to \"Sun\"" (also empty)
//   "update_window.start must be a time \"HH:MM\"" (00:00 to 23:59)
//   "update_window.minutes must be a whole number from 30 to 1440"
[[nodiscard]] Result<UpdateWindow> ParseUpdateWindow(const json::Value& member);

// Local time minus UTC at the instant.
using ZoneOffset = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;

// The host's zone (log::ToLocal), with the daylight saving rules of each
// instant's own date.
[[nodiscard]] ZoneOffset LocalZone();

struct WindowPlace {
  bool open = false;
  // Open: the current window's opening and closing. Closed: the next one's.
  std::chrono::sys_seconds opens;
  std::chrono::sys_seconds closes;
};

// Where `now` stands. The rules:
// - A window opens on each listed day at the local wall-clock start, and
//   the listed day is the day it opens: "Mon" 23:00 for 120 minutes runs
//   into Tuesday 01:00, so a window that opened yesterday (or, across a
//   change of the clocks, the day before) may still be open.
// - When the start does not exist that day (the clocks went forward over
//   it) it opens at the first instant after the gap; when it occurs twice
//   (the clocks went back) at the first occurrence.
// - It closes at the local wall-clock time its length after the start (by
//   the same rule for a time the clocks skip or repeat), so "02:00 for 240
//   minutes" is 02:00 to 06:00 on the days the clocks change too, and 1440
//   minutes on every day is always open.
// - It holds the moments from its opening, included, to its closing,
//   excluded: a caller that waits until `opens` and asks again finds it
//   open. Where two windows hold the moment, it is in the one that closes
//   last.
// With no day listed it never opens: closed, with opens and closes at
// sys_seconds::max().
[[nodiscard]] WindowPlace Locate(const UpdateWindow& window, std::chrono::sys_seconds now, const ZoneOffset& zone);

}  // namespace korvex::updater
