// No system event log: the entries join the diagnostic stream, which a
// systemd unit's journal keeps beside the service's other output.
#include <string>

#include "log/diagnostics.h"
#include "service/event_report.h"

namespace korvex::service {

Status ReportEventEntry(std::string_view source, EventType type, std::uint32_t id, std::string_view text) {
  log::WriteDiagnostic(std::string(source) + " event " + std::to_string(id) + " " +
                       std::string(EventTypeName(type)) + ": " + EventText(text));
  return {};
}

}  // namespace korvex::service
