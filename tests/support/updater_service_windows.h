// The updater's own Windows service as the tests leave it behind.
#pragma once

namespace korvex::testing {

// Stops (waiting up to 60 s) and deletes the "Korvex Service Updater"
// service and removes its event log source, whatever state a test left,
// without running anything of the updater's (which would stop the agent).
void RemoveUpdaterServiceForGood();

}  // namespace korvex::testing
