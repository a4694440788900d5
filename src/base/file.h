// Whole-file operations on UTF-8 paths (wide-char calls on Windows, so any
// install directory name works).
#pragma once

#include <string>

#include "base/error.h"

namespace korvex {

// Deletes a file. A missing file is an error carrying number 2.
[[nodiscard]] Status RemoveFile(const std::string& path);

}  // namespace korvex
