#include "updater/logging.h"

#include <memory>
#include <string_view>

#include "base/path.h"
#include "log/console.h"
#include "log/contract_texts.h"
#include "log/formatter.h"
#include "log/rotating_file.h"
#include "log/writers.h"

namespace korvex::updater {
namespace {

// The last path element. Compilers for Windows may give "\" as well as "/".
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path == "/" || path == "\\") return "/";
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Index of the bracket that opens the one closing at `close`, or npos.
std::size_t MatchOpen(std::string_view s, std::size_t close, char open_char, char close_char) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == close_char) ++depth;
    if (s[i] == open_char && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Reduces a compiler signature ("korvex::Status korvex::updater::Updater::Start()",
// "int main(int, char**)") to the bare function name ("Start", "main").
std::string_view BareFunctionName(std::string_view signature) {
  std::string_view s = signature;
  // Template arguments listed after the signature: " [with T = int]".
  if (s.ends_with(']')) {
    if (const std::size_t with = s.rfind(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  }
  // A lambda is reported as its enclosing function: "run()::<lambda()>".
  while (s.ends_with('>')) {
    const std::size_t lambda = s.rfind("::<lambda");
    if (lambda == std::string_view::npos) break;
    s = s.substr(0, lambda);
  }
  // Drop the parameter list and what follows it (const, noexcept, ...).
  if (const std::size_t close = s.rfind(')'); close != std::string_view::npos) {
    if (const std::size_t open = MatchOpen(s, close, '(', ')'); open != std::string_view::npos) {
      s = s.substr(0, open);
    }
  }
  // Explicit template arguments on the name itself: "f<int>".
  if (s.ends_with('>') && !s.ends_with("operator>") && !s.ends_with("operator->") &&
      !s.ends_with("operator>>")) {
    if (const std::size_t open = MatchOpen(s, s.size() - 1, '<', '>'); open != std::string_view::npos) {
      s = s.substr(0, open);
    }
  }
  // The last "::" piece outside brackets, after the return type and any
  // calling convention (the last blank outside brackets).
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (depth != 0) continue;
    if (c == ':' && i > 0 && s[i - 1] == ':') {
      start = i + 1;
      break;
    }
    if (c == ' ') {
      // "operator bool", "operator new": the blank belongs to the name.
      const std::string_view before = s.substr(0, i);
      if (before.ends_with("operator") && s.substr(i + 1).find(' ') == std::string_view::npos) continue;
      start = i + 1;
      break;
    }
  }
  s = s.substr(start);
  return s.empty() ? signature : s;
}

}  // namespace

std::string FormatCaller(const log::Caller& caller) {
  namespace contract = log::contract;
  std::string text(contract::kCallerOpen);
  text += BaseName(caller.file);
  text += contract::kCallerLineSeparator;
  text += std::to_string(caller.line);
  text += contract::kCallerFunctionOpen;
  text += BareFunctionName(caller.function);
  text += contract::kCallerClose;
  if (text.size() < contract::kCallerWidth) text.insert(0, contract::kCallerWidth - text.size(), ' ');
  return text;
}

void SetUpLogging(const std::string& dir) {
  log::RotatingFileOptions options;
  options.filename = JoinPath({dir, "logs", "updater", "log.txt"});
  auto file_sink = std::make_unique<log::StripColorWriter>(std::make_unique<log::RotatingFileWriter>(options));
  auto sinks = std::make_unique<log::CombinedWriter>(std::move(file_sink), log::MakeStdoutWriter());

  log::Logger& logger = log::Logger::Instance();
  logger.SetFormatter(std::make_unique<log::TextFormatter>(FormatCaller));
  logger.SetOutput(std::move(sinks));
  logger.SetReportCaller(true);
}

}  // namespace korvex::updater
