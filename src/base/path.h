// Path joining and cleaning as the system defines them: elements joined with
// the platform's separator, then cleaned (separators collapsed, "." and ".."
// resolved, no trailing separator). Both flavours are plain text functions,
// so each is tested on both targets; JoinPath picks the platform's.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvex {

// Windows flavour: "/" and "\" both separate, the result uses "\"; a drive
// ("C:") or UNC prefix ("\\host\share") is kept as the path's volume.
[[nodiscard]] std::string WindowsClean(std::string_view path);
// Joins the non-empty elements; "" when all are empty.
[[nodiscard]] std::string WindowsJoin(std::initializer_list<std::string_view> elements);

// POSIX flavour: "/" only.
[[nodiscard]] std::string PosixClean(std::string_view path);
[[nodiscard]] std::string PosixJoin(std::initializer_list<std::string_view> elements);

// Whether a path names its place without a working directory: on Windows a
// drive with a separator ("C:\x", "C:/x") or a UNC path ("\\host\share");
// "C:x" and "\x" depend on the current drive's state and are not. On POSIX
// a leading "/".
[[nodiscard]] bool WindowsIsAbsolute(std::string_view path);
[[nodiscard]] bool PosixIsAbsolute(std::string_view path);
// The platform's rule.
[[nodiscard]] bool IsAbsolutePath(std::string_view path);

// The platform's join (Windows flavour in the Windows build).
[[nodiscard]] std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace korvex
