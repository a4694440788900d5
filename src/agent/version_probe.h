// The installed agent's version, as the agent itself reports it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::agent {

// How long the version probe may run before it is killed.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{60'000};

// What the agent printed, as it is judged: without line feeds, blanks and
// tabs, and without the carriage returns of a CR LF line end (most Windows
// programs end their lines so). A carriage return inside stays.
[[nodiscard]] std::string CleanAgentOutput(std::string_view output);

// The agent's version from "BINARY -version": CleanAgentOutput of its
// output; empty when the binary does not exist. An error ("error getting
// version from korvex service: " and the reason) when it cannot run, fails
// or outlives the limit; the caller logs it, and takes the version as empty.
[[nodiscard]] Result<std::string> ProbeInstalledVersion(const std::string& exec_path,
                                                        std::chrono::milliseconds limit = kVersionProbeLimit);

}  // namespace korvex::agent
