// Entries in the system's event log under a registered source: what an
// operator of a fleet reads without opening the program's own log. On POSIX
// the same entries go to the diagnostic stream (standard error), which the
// journal of a systemd unit collects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::service {

enum class EventType { kInformation, kWarning, kError };

// "information", "warning", "error".
[[nodiscard]] std::string_view EventTypeName(EventType type);

// The longest text an entry carries; the event log refuses longer strings.
inline constexpr std::size_t kMaxEventText = 31'000;

// Reports one entry of `source` with the event ID and type; `text` is its
// only insertion string (%1 of the message the ID names in the source's
// message file), as EventText makes it. On POSIX the line is
// "SOURCE event ID TYPE: TEXT" on the diagnostic stream. (Not named
// ReportEvent: windows.h makes that a macro.)
[[nodiscard]] Status ReportEventEntry(std::string_view source, EventType type, std::uint32_t id,
                                      std::string_view text);

// The text as reported: its control characters escaped (EscapeControls:
// the event's text may carry a server's words), then cut at kMaxEventText
// bytes, never inside a UTF-8 sequence.
[[nodiscard]] std::string EventText(std::string_view text);

}  // namespace korvex::service
