/*
 * Validates and completes service settings, and words the errors of refused or failed actions.
 * CreateHost runs CheckConfig before it builds a host; Control passes its cause, such as
 * UnknownAction's, through ControlFailure.
 */
#include "service/service_common.h"

#include <algorithm>
#include <string>

namespace korvex::service {

Result<Config> CheckConfig(Config config) {
  if (config.name.empty()) return Fail("the service configuration has no name");
  // Done once here, so later messages can use display_name without a fallback.
  if (config.display_name.empty()) config.display_name = config.name;
  return config;
}

bool IsControlAction(std::string_view action) {
  return std::ranges::find(kControlActions, action) != kControlActions.end();
}

Error ControlFailure(std::string_view action, std::string_view display_name, Error cause) {
  std::string context = "Failed to ";
  context.append(action).append(" ").append(display_name);
  return Error::Wrap(context, std::move(cause));
}

Error UnknownAction(std::string_view action) { return Error("Unknown action " + std::string(action)); }

}  // namespace korvex::service
