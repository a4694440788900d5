// What a file's access list lets accounts do, as Windows (or Wine) reports it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace korvex::testing {

struct AllowedAccess {
  std::string sid;  // "S-1-1-0"
  ACCESS_MASK mask = 0;
};

// The allowing entries of the file's access list for accounts other than
// SYSTEM and Administrators, read through GetSecurityInfo. Under Wine, which
// derives the list from the Unix mode, the file's owner (the Unix user) is
// left out too: Wine gives it full control of every file.
[[nodiscard]] Result<std::vector<AllowedAccess>> OthersAllowed(const std::string& path);

// Whether the file's access list is protected from what its directory hands down.
[[nodiscard]] Result<bool> AccessListProtected(const std::string& path);

}  // namespace korvex::testing
