// The installed agent's version, as the agent itself reports it.
#pragma once

#include <chrono>
#include <string>

namespace korvex::agent {

// How long the version probe may run before it is killed.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{60'000};

// The agent's version from "BINARY -version": its output without line
// feeds, blanks and tabs (carriage returns stay). Empty when the binary does
// not exist (nothing logged), or when it cannot run, fails or outlives the
// limit ("error getting version from korvex service: " and the reason
// logged).
[[nodiscard]] std::string ProbeInstalledVersion(const std::string& exec_path,
                                                std::chrono::milliseconds limit = kVersionProbeLimit);

}  // namespace korvex::agent
