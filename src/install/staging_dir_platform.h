// The platform half of the staging folder (staging_dir_posix.cpp,
// staging_dir_windows.cpp, which also hold IsPlainDirectory): a link
// removed as itself, which the standard library cannot do on Windows.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::install::staging_platform {

// Removes one entry: a file, an empty directory, or a link as itself.
[[nodiscard]] Status RemoveOne(const std::string& path);

}  // namespace korvex::install::staging_platform
