// Set-up of the process-wide logger for the updater: coloured lines on
// standard output and, without colours, in the rotating file
// logs/updater/log.txt under the install directory.
#pragma once

#include <string>

#include "log/logger.h"

namespace korvex::updater {

// Installs the file and console sinks, the line layout and caller
// reporting. A later call replaces the sinks; the log file continues.
void SetUpLogging(const std::string& dir);

// "[file.cpp:42] [Function()]" right-aligned in 45 columns (never cut).
[[nodiscard]] std::string FormatCaller(const log::Caller& caller);

}  // namespace korvex::updater
