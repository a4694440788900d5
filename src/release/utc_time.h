// A statement's instants as text: RFC 3339 in UTC to the whole second, in
// one spelling ("2027-02-01T00:00:00Z"), so that one instant has one text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::release {

// "YYYY-MM-DDThh:mm:ssZ". The years 0000 to 9999 are what it can write.
[[nodiscard]] std::string FormatUtcTime(std::chrono::sys_seconds time);

// The instant of exactly that form: upper-case "T" and "Z", no fraction, no
// other offset; a month, day (leap years counted), hour, minute and second
// that exist (no leap second). Anything else: none.
[[nodiscard]] std::optional<std::chrono::sys_seconds> ParseUtcTime(std::string_view text);

}  // namespace korvex::release
