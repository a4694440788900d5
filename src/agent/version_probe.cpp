#include "agent/version_probe.h"

#include <string>

#include "base/file_io.h"
#include "base/process.h"
#include "log/logger.h"

namespace korvex::agent {

std::string ProbeInstalledVersion(const std::string& exec_path, std::chrono::milliseconds limit) {
  if (auto stat = StatPath(exec_path); stat && !stat->exists) return {};
  Command probe(CommandSetup{.program = exec_path, .args = {"-version"}, .collect_stdout = true});
  auto status = RunCommandFor(probe, limit);
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) {
    LogError("error getting version from korvex service: " + status.error().message());
    return {};
  }
  std::string version;
  for (const char c : probe.output()) {
    if (c != '\n' && c != ' ' && c != '\t') version += c;
  }
  return version;
}

}  // namespace korvex::agent
