// The updater's entries in the event log: each kind has a fixed event ID
// and type (res/events.mc holds a message for each ID). The text of an entry
// is the log's own text for the same news, so it is masked as the log is.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "service/event_report.h"

namespace korvex::updater {

// The service's name, which -service install registers as the event source.
inline constexpr char kServiceName[] = "Korvex Service Updater";

enum class Event : std::uint32_t {
  kUpdaterStarted = 1000,
  kUpdaterStopping = 1001,
  kAgentInstalled = 1100,
  kAgentUpdated = 1101,
  kAgentRolledBack = 1102,
  kAgentStartedAgain = 1103,  // found stopped
  kHealthCheckFailed = 1200,
  kVersionSkipped = 1201,     // it failed its health check lately
  kReleaseStale = 1202,       // the target's signed statement expired: nothing installed or updated
  kInstallFailed = 1300,
  kUpdateFailed = 1301,
  kReleaseRefused = 1302,     // its digest, signature, publisher, version or size
};

inline constexpr std::array kEvents = {
    Event::kUpdaterStarted,    Event::kUpdaterStopping, Event::kAgentInstalled, Event::kAgentUpdated,
    Event::kAgentRolledBack,   Event::kAgentStartedAgain, Event::kHealthCheckFailed, Event::kVersionSkipped,
    Event::kReleaseStale,      Event::kInstallFailed,   Event::kUpdateFailed,    Event::kReleaseRefused,
};

// Information for what went well, warning for the health check, the skip
// and a stale release, error for failures.
[[nodiscard]] service::EventType TypeOf(Event event);

// Reports the entry under kServiceName. A failure to report goes to the
// diagnostic stream only: the news is in the log already.
void Report(Event event, std::string_view text);

}  // namespace korvex::updater
