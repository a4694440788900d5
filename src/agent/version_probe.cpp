#include "agent/version_probe.h"

#include <string>

#include "base/file_io.h"
#include "base/process.h"
#include "install/install_guard.h"

namespace korvex::agent {

// Line feeds go first: "1.2\r\n" becomes "1.2\r", and only then can the second loop trim the end.
std::string CleanAgentOutput(std::string_view output) {
  std::string cleaned;
  for (const char c : output) {
    if (c != '\n' && c != ' ' && c != '\t') cleaned += c;
  }
  while (!cleaned.empty() && cleaned.back() == '\r') cleaned.pop_back();
  return cleaned;
}

Result<int> RunAgentQuery(Command& query, std::chrono::milliseconds limit, const std::stop_token& stop) {
  // A stop asked between this look and the start is not lost: the wait
  // kills at once under a token already stopped.
  if (stop.stop_requested()) return Fail(Error("not run: the updater is stopping").In(ErrorCategory::kCancelled));
  if (auto started = query.Start(); !started) return Fail(started.error());
  return WaitCommandFor(query, limit, {}, stop);
}

Result<std::string> ProbeInstalledVersion(const std::string& exec_path, std::chrono::milliseconds limit,
                                          const std::stop_token& stop) {
  if (auto stat = StatPath(exec_path); stat && !stat->exists) return std::string();
  Command probe(CommandSetup{.program = exec_path, .args = {"-version"}, .collect_stdout = true});
  // Its own directory: a fetched release is probed beside the agent.
  auto held = install::GuardedProgram::Hold(SplitPath(exec_path).first, exec_path);
  Result<int> status = held ? RunAgentQuery(probe, limit, stop) : Result<int>(Fail(held.error()));
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) return Fail(Error::Wrap("error getting version from korvex service", status.error()));
  return CleanAgentOutput(probe.output());
}

}  // namespace korvex::agent
