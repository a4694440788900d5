// The texts of a log line that operators, their log shippers and scripts
// read: the level tags and names, the colour codes, the layout of the
// console and file line, of the initial (logfmt) line and of the diagnostic
// stream. They are this program's interface, not its style: changing one
// breaks whoever parses the logs, so it is a contract change, never a tidy-up
// (contract_texts_test.cpp pins each against its literal). Every other text
// of the logging code is the house's own.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvex::log::contract {

// Level tags in the line, the level's name cut to four capitals.
inline constexpr std::string_view kTagFatal = "FATA";
inline constexpr std::string_view kTagError = "ERRO";
inline constexpr std::string_view kTagWarning = "WARN";
inline constexpr std::string_view kTagInfo = "INFO";
inline constexpr std::string_view kTagDebug = "DEBU";

// Level names of the initial layout's level= key.
inline constexpr std::string_view kNameFatal = "fatal";
inline constexpr std::string_view kNameError = "error";
inline constexpr std::string_view kNameWarning = "warning";
inline constexpr std::string_view kNameInfo = "info";
inline constexpr std::string_view kNameDebug = "debug";

// Select-graphic-rendition colour numbers of the levels.
inline constexpr int kColourFatal = 31;
inline constexpr int kColourError = 31;
inline constexpr int kColourWarning = 33;
inline constexpr int kColourInfo = 36;
inline constexpr int kColourDebug = 37;

// The line: timestamp, caller field, kColourOpen + number + kColourClose,
// kTagOpen + tag + kTagClose, kColourReset, the message, kLineEnd.
inline constexpr char kTimestampFormat[] = "%04d-%02d-%02d %02d:%02d:%02d";  // 2025-08-26 14:19:33
inline constexpr std::string_view kColourOpen = "\x1b[";
inline constexpr std::string_view kColourClose = "m";
inline constexpr std::string_view kTagOpen = " [";
inline constexpr std::string_view kTagClose = "] ";
inline constexpr std::string_view kColourReset = "\x1b[0m";
inline constexpr std::string_view kLineEnd = "\n";

// The caller field: "[file:line] [function()]", right-aligned in
// kCallerWidth columns and never cut.
inline constexpr std::size_t kCallerWidth = 45;
inline constexpr std::string_view kCallerOpen = "[";
inline constexpr std::string_view kCallerLineSeparator = ":";
inline constexpr std::string_view kCallerFunctionOpen = "] [";
inline constexpr std::string_view kCallerClose = "()]";

// The initial layout: time=... level=... msg=... and a line feed; the time
// in RFC 3339 form with seconds and the zone offset ("Z" at offset 0).
inline constexpr std::string_view kLogfmtTimeKey = "time=";
inline constexpr std::string_view kLogfmtLevelKey = " level=";
inline constexpr std::string_view kLogfmtMessageKey = " msg=";
inline constexpr char kRfc3339Format[] = "%04d-%02d-%02dT%02d:%02d:%02d";
inline constexpr char kRfc3339OffsetFormat[] = "%c%02d:%02d";
inline constexpr std::string_view kRfc3339Utc = "Z";

// Written to standard error when the console sink fails, before the error.
inline constexpr std::string_view kWriteFailedPrefix = "Failed to write to log, ";

// The date and time that start each line of the diagnostic stream.
inline constexpr char kDiagnosticTimeFormat[] = "%04d/%02d/%02d %02d:%02d:%02d ";  // 2025/08/26 14:19:33

}  // namespace korvex::log::contract
