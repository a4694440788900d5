// Whether what the updater runs from the install directory can be replaced
// by anyone but the system's own accounts: a file a user could swap would
// run as LocalSystem at the next pass.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::install {

// Nothing when only the system's own accounts can write to the path or
// replace it: on Windows SYSTEM, Administrators and TrustedInstaller (the
// owner and every ACE that grants a right to write, add, delete or change
// the access list); on POSIX root and the updater's own user (the owner,
// and no write right for others). Else an error naming the path and the
// account: "PATH can be written by ACCOUNT". A missing path is an error.
[[nodiscard]] Status CheckWritableOnlyBySystem(const std::string& path);

// CheckWritableOnlyBySystem of the install directory and of the file in it
// that is about to be run, each when it exists.
[[nodiscard]] Status CheckGuarded(const std::string& dir, const std::string& program);

}  // namespace korvex::install
