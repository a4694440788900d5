#include "base/process.h"

namespace korvex {

Result<int> RunCommand(Command& command) {
  if (auto started = command.Start(); !started) return std::unexpected(started.error());
  return command.Wait();
}

std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // Placeholder until the process runner lands.
  std::string line = "\"" + program + "\"";
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace korvex
