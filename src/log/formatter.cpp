/*
 * Builds the two text forms of an entry by appending pieces to a string and closing it with a line
 * feed. The logfmt form passes its values through LogfmtValue; the coloured form inserts the
 * message as it is, line breaks included.
 */
#include "log/formatter.h"

#include "base/strings.h"
#include "log/local_time.h"

namespace korvex::log {
namespace {

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string LogfmtValue(std::string_view value) {
  for (char c : value) {
    // One byte outside the set quotes the whole value; an empty value never gets here and stays
    // bare.
    if (!IsBare(c)) return Quote(value);
  }
  return std::string(value);
}

std::string LogfmtFormatter::Format(const Entry& entry) {
  std::string out = "time=";
  out += LogfmtValue(FormatRfc3339(ToLocal(entry.time)));
  out += " level=";
  out += LogfmtValue(Name(entry.level));
  out += " msg=";
  out += LogfmtValue(entry.message);
  out += '\n';
  return out;
}

int ColorCode(Level level) {
  switch (level) {
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    case Level::kDebug: return 37;
  }
  return 37;
}

std::string TextFormatter::Format(const Entry& entry) {
  std::string out = FormatTimestamp(ToLocal(entry.time));
  // Calling an empty std::function throws, so without a caller formatter the field is left out.
  if (entry.report_caller && caller_formatter_) out += caller_formatter_(entry.caller);
  out += "\x1b[";
  out += std::to_string(ColorCode(entry.level));
  out += "m [";
  out += Tag(entry.level);
  out += "] \x1b[0m";
  out += entry.message;
  out += '\n';
  return out;
}

}  // namespace korvex::log
