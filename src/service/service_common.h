// Pieces both platform hosts share.
#pragma once

#include <string_view>

#include "base/error.h"
#include "service/service.h"

namespace korvex::service {

// Checks the settings and fills the defaults (display name = name).
[[nodiscard]] Result<Config> CheckConfig(Config config);

// True for one of kControlActions (compared exactly).
[[nodiscard]] bool IsControlAction(std::string_view action);

// "Failed to <action> <display name>: <cause>", the cause kept reachable.
[[nodiscard]] Error ControlFailure(std::string_view action, std::string_view display_name, Error cause);

// The cause for an action outside kControlActions: "Unknown action <action>".
[[nodiscard]] Error UnknownAction(std::string_view action);

}  // namespace korvex::service
