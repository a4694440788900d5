// The running program itself: where its executable lies, and its standard
// output as a byte stream.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex {

// Full path of the running executable (UTF-8), from the system rather than
// argv[0], which the caller of a process chooses freely.
[[nodiscard]] Result<std::string> ExecutablePath();

// Windows: DLLs that the process loads by name come from the system
// directory alone, never from beside the executable or the working
// directory; called first thing. Elsewhere nothing.
void RestrictLibrarySearch();

// ".exe" on Windows, "" elsewhere: the suffix of a built program's file.
[[nodiscard]] std::string_view ExecutableSuffix();

// Writes the bytes to standard output unchanged. The C streams of Windows
// would turn "\n" into "\r\n", which readers of a version or status number
// must not see.
[[nodiscard]] Status WriteStdout(std::string_view bytes);
// The same for standard error.
[[nodiscard]] Status WriteStderr(std::string_view bytes);

}  // namespace korvex
