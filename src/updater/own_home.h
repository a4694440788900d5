// The updater's own home: its executable and the install directory it keeps
// its configuration and logs in. The service runs that executable as
// LocalSystem, so no user may be able to change either.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::updater {

// Nothing when the running executable, its directory and the install
// directory `dir` (which must exist), each with all of its ancestors, pass
// the install guard (install::CheckGuarded, install::CheckGuardedDirectory).
// Else the guard's error, which names the path and the account. Reads and
// writes nothing in `dir`.
[[nodiscard]] Status CheckOwnHome(const std::string& dir);

}  // namespace korvex::updater
