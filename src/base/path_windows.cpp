/*
 * Binds the platform-neutral path functions to the Windows rules for this build.
 */
#include "base/path.h"

namespace korvex {

std::string JoinPath(std::initializer_list<std::string_view> elements) { return WindowsJoin(elements); }

bool IsAbsolutePath(std::string_view path) { return WindowsIsAbsolute(path); }

}  // namespace korvex
