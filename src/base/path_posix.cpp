/*
 * Binds the platform-neutral path functions to the POSIX rules for this build.
 */
#include "base/path.h"

namespace korvex {

std::string JoinPath(std::initializer_list<std::string_view> elements) { return PosixJoin(elements); }

bool IsAbsolutePath(std::string_view path) { return PosixIsAbsolute(path); }

}  // namespace korvex
