#include "support/log_line.h"

#include <regex>

#include "base/path.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"

namespace korvex::testing {
namespace {

constexpr std::size_t kCallerWidth = 45;

// Strips the padding into `caller` and checks its width: a caller of 40 characters needs exactly 5
// spaces before it, one of 45 or more must have none.
bool CallerFieldAligned(const std::string& field, std::string& caller) {
  const std::size_t first = field.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  caller = field.substr(first);
  if (caller.size() >= kCallerWidth) return first == 0;
  return field.size() == kCallerWidth;
}

std::string_view ColourOf(const std::string& tag) {
  if (tag == "FATA" || tag == "ERRO") return "31";
  if (tag == "WARN") return "33";
  if (tag == "INFO") return "36";
  return "37";
}

}  // namespace

std::optional<LogLine> ParseConsoleLine(std::string_view line) {
  static const std::regex pattern(
      "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)( *\\[[^\\]]+:\\d+\\] \\[[^\\]]*\\(\\)\\])"
      "\x1b\\[(\\d+)m \\[(FATA|ERRO|WARN|INFO|DEBU)\\] \x1b\\[0m(.*)$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, pattern)) return std::nullopt;
  // The caller starts empty and is filled by CallerFieldAligned from the padded second group.
  LogLine out{m[1].str(), "", m[4].str(), m[5].str()};
  if (!CallerFieldAligned(m[2].str(), out.caller)) return std::nullopt;
  if (m[3].str() != ColourOf(out.tag)) return std::nullopt;
  return out;
}

std::optional<LogLine> ParseFileLine(std::string_view line) {
  // The message group excludes the escape character, so colour sequences that leak into a log file
  // make the line fail.
  static const std::regex pattern(
      "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)( *\\[[^\\]]+:\\d+\\] \\[[^\\]]*\\(\\)\\])"
      " \\[(FATA|ERRO|WARN|INFO|DEBU)\\] ([^\x1b]*)$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, pattern)) return std::nullopt;
  LogLine out{m[1].str(), "", m[3].str(), m[4].str()};
  if (!CallerFieldAligned(m[2].str(), out.caller)) return std::nullopt;
  return out;
}

std::vector<std::string> Messages(const std::string& text, bool console) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(text)) {
    const auto parsed = console ? ParseConsoleLine(line) : ParseFileLine(line);
    messages.push_back(parsed ? parsed->tag + " " + parsed->message : "<raw:" + line + ">");
  }
  return messages;
}

bool MatchesWhole(std::string_view text, const std::string& pattern) {
  return std::regex_match(text.begin(), text.end(), std::regex(pattern));
}

bool MatchesSomewhere(std::string_view text, const std::string& pattern) {
  return std::regex_search(text.begin(), text.end(), std::regex(pattern));
}

std::vector<std::string> LogFileMessages(std::string_view dir) {
  const auto log = ReadWholeFile(JoinPath({dir, "logs", "updater", "log.txt"}));
  return log ? Messages(*log, /*console=*/false) : std::vector<std::string>{};
}

}  // namespace korvex::testing
