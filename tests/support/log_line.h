// Strict readers of the updater's log lines, for the end-to-end tests:
// timestamp, caller field right-aligned in 45 columns, level tag, message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

struct LogLine {
  std::string time;     // "YYYY-MM-DD hh:mm:ss"
  std::string caller;   // the caller field without its padding: "[main.cpp:12] [main()]"
  std::string tag;      // "INFO", "WARN", ...
  std::string message;
};

// A console line (with the colour sequences); nothing when its layout is off
// in any way, the padding of the caller field and the colour of the tag included.
[[nodiscard]] std::optional<LogLine> ParseConsoleLine(std::string_view line);
// A log-file line (no escape sequences).
[[nodiscard]] std::optional<LogLine> ParseFileLine(std::string_view line);

// The messages of the entries in a text of log lines, in order; a line that
// is not an entry (the empty line after a message ending in a line feed)
// shows up as "<raw:...>" so that tests see it.
[[nodiscard]] std::vector<std::string> Messages(const std::string& text, bool console);
// The messages of the updater's log file in the install directory `dir`
// (logs/updater/log.txt); none while there is none.
[[nodiscard]] std::vector<std::string> LogFileMessages(std::string_view dir);

// ECMAScript regular expressions, compiled in this file alone: std::regex
// is the costliest header a test can include.
// Whether the pattern matches the whole text.
[[nodiscard]] bool MatchesWhole(std::string_view text, const std::string& pattern);
// Whether the pattern matches somewhere in the text.
[[nodiscard]] bool MatchesSomewhere(std::string_view text, const std::string& pattern);

}  // namespace korvex::testing
