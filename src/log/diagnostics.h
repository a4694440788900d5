// The diagnostic stream: lines on standard error beside the levelled logger,
// never in the log file. Proxy discovery and the backend client's retries
// speak here.
#pragma once

#include <functional>
#include <string_view>

namespace korvex::log {

// Writes one line to standard error after the local date and time
// ("YYYY/MM/DD hh:mm:ss "), its controls escaped as a log entry's are
// (EscapedMessage), adding the closing line break when the text has none.
// The line is written whole.
void WriteDiagnostic(std::string_view text);

// Tests: lines go to the sink, without their date and time, until reset
// with nullptr.
void SetDiagnosticSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace korvex::log
