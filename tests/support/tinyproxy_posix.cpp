/*
 * Here the test process and the host share one file system, so both path conversions return their
 * input, and a script counts as run only if its shell exits with 0.
 */
#include "support/tinyproxy.h"

#include "base/process.h"

namespace korvex::testing::host {

Result<std::string> HostPath(const std::string& path) { return path; }
std::string LocalPath(const std::string& host_path) { return host_path; }
bool CanRunHostPrograms() { return true; }

Status RunHostShell(const std::string& script) {
  Command shell(CommandSetup{.program = "/bin/sh", .args = {"-c", script}});
  auto status = RunCommand(shell);
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail("/bin/sh -c " + script + " ended with " + std::to_string(*status));
  return {};
}

}  // namespace korvex::testing::host
