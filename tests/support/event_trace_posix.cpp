#include <regex>

#include "base/process.h"
#include "support/event_trace.h"
#include "base/file_io.h"
#include "support/updater_run.h"

namespace korvex::testing {

std::string RunTracingEvents(const std::string& program, const std::vector<std::string>& args,
                             const std::string& err_path, std::chrono::milliseconds limit) {
  Command child(CommandSetup{.program = program, .args = args, .stderr_path = err_path});
  if (child.Start()) Ignore(WaitCommandFor(child, limit), "a child past the limit was killed");
  return korvex::ReadWholeFile(err_path).value_or("");
}

std::vector<ReportedEvent> ReportedEvents(const std::string& err) {
  // "2026/12/17 10:00:00 Korvex Service Updater event 1101 information: TEXT"
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Korvex Service Updater event (\d+) (\w+): (.*)$)");
  std::vector<ReportedEvent> events;
  for (const std::string& line : Lines(err)) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    events.push_back({static_cast<std::uint32_t>(std::stoul(match[1])), match[2], match[3]});
  }
  return events;
}

}  // namespace korvex::testing
