#include "base/process.h"

#include <cstddef>
#include <string_view>

namespace korvex {
namespace {

// The rules the C runtime parses by: blanks and tabs split arguments unless
// quoted; backslashes are literal except in a run that ends at a double
// quote, where each pair yields one backslash and an odd one escapes the
// quote. Newline and vertical tab are quoted too, as other parsers split there.
void AppendArgument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // The run before the closing quote must not escape it.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

Result<int> RunCommand(Command& command) {
  if (auto started = command.Start(); !started) return std::unexpected(started.error());
  return command.Wait();
}

std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote with no escapes at all;
  // a Windows path holds no quote, so plain quoting always fits.
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    line += ' ';
    AppendArgument(line, arg);
  }
  return line;
}

}  // namespace korvex
