// The installed agent's version, as the agent itself reports it, and how
// the agent's queries run.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace korvex::agent {

// How long the version probe may run before it is killed.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{60'000};

// What the agent printed, as it is judged: without line feeds, blanks and
// tabs, and without the carriage returns of a CR LF line end (most Windows
// programs end their lines so). A carriage return inside stays.
[[nodiscard]] std::string CleanAgentOutput(std::string_view output);

// Start and a wait of at most `limit` for one of the agent's queries, under
// the pass's stop: none starts once it was asked ("not run: the updater is
// stopping"), and one in flight is killed by it ("\"PROGRAM\" was stopped
// and killed"); both IsCancelled(). The exit status otherwise, as
// RunCommandFor gives it.
[[nodiscard]] Result<int> RunAgentQuery(Command& query, std::chrono::milliseconds limit,
                                        const std::stop_token& stop);

// The agent's version from "BINARY -version": CleanAgentOutput of its
// output; empty when the binary does not exist. An error ("error getting
// version from korvex service: " and the reason) when it cannot run, fails,
// outlives the limit or is cut by the stop; the caller logs it, and takes
// the version as empty.
[[nodiscard]] Result<std::string> ProbeInstalledVersion(const std::string& exec_path,
                                                        std::chrono::milliseconds limit = kVersionProbeLimit,
                                                        const std::stop_token& stop = {});

}  // namespace korvex::agent
