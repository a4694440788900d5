#include "log/formatter.h"

#include "base/strings.h"
#include "log/contract_texts.h"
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
  std::string out(contract::kLogfmtTimeKey);
  out += LogfmtValue(FormatRfc3339(ToLocal(entry.time)));
  out += contract::kLogfmtLevelKey;
  out += LogfmtValue(Name(entry.level));
  out += contract::kLogfmtMessageKey;
  out += LogfmtValue(entry.message);
  out += contract::kLineEnd;
  return out;
}

int ColorCode(Level level) {
  switch (level) {
    case Level::kFatal: return contract::kColourFatal;
    case Level::kError: return contract::kColourError;
    case Level::kWarning: return contract::kColourWarning;
    case Level::kInfo: return contract::kColourInfo;
    case Level::kDebug: return contract::kColourDebug;
  }
  return contract::kColourDebug;
}

std::string TextFormatter::Format(const Entry& entry) {
  std::string out = FormatTimestamp(ToLocal(entry.time));
  if (entry.report_caller && caller_formatter_) out += caller_formatter_(entry.caller);
  out += contract::kColourOpen;
  out += std::to_string(ColorCode(entry.level));
  out += contract::kColourClose;
  out += contract::kTagOpen;
  out += Tag(entry.level);
  out += contract::kTagClose;
  out += contract::kColourReset;
  out += entry.message;
  out += contract::kLineEnd;
  return out;
}

}  // namespace korvex::log
