#include "updater/events.h"

#include <string>

#include "log/diagnostics.h"

namespace korvex::updater {

service::EventType TypeOf(Event event) {
  switch (event) {
    case Event::kHealthCheckFailed:
    case Event::kVersionSkipped:
    case Event::kReleaseStale:
      return service::EventType::kWarning;
    case Event::kInstallFailed:
    case Event::kUpdateFailed:
    case Event::kReleaseRefused:
      return service::EventType::kError;
    case Event::kUpdaterStarted:
    case Event::kUpdaterStopping:
    case Event::kAgentInstalled:
    case Event::kAgentUpdated:
    case Event::kAgentRolledBack:
    case Event::kAgentStartedAgain:
      break;
  }
  return service::EventType::kInformation;
}

void Report(Event event, std::string_view text) {
  const auto id = static_cast<std::uint32_t>(event);
  if (auto reported = service::ReportEventEntry(kServiceName, TypeOf(event), id, text); !reported) {
    log::WriteDiagnostic("event " + std::to_string(id) + " not reported: " + reported.error().message());
  }
}

}  // namespace korvex::updater
