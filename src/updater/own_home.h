// The updater's own home: its executable and the install directory it keeps
// its configuration and logs in. The service runs that executable as
// LocalSystem, so no user may be able to change either.
#pragma once

#include <string>

#include "base/error.h"
#include "install/install_guard.h"

namespace korvex::updater {

// What was checked, held (install::GuardedPath) when the running
// executable, its directory and the install directory `dir` (which must
// exist), each on its whole way from the root, pass the install guard
// (install::HoldGuarded, install::HoldGuardedDirectory). Else the guard's
// error, which names the path and the account. Reads and writes nothing in
// `dir`.
[[nodiscard]] Result<install::GuardedPath> HoldOwnHome(const std::string& dir);

// HoldOwnHome, dropped at once.
[[nodiscard]] Status CheckOwnHome(const std::string& dir);

}  // namespace korvex::updater
