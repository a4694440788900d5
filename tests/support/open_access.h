// Loosens a path's access the way a careless installer or user would, for
// the tests of the updater's refusal to run from such a place.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::testing {

// Lets everyone write to the path and replace it: mode 0777 on POSIX, an
// access list granting Everyone full control on Windows.
[[nodiscard]] Status OpenToEveryone(const std::string& path);

}  // namespace korvex::testing
