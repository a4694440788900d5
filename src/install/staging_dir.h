// The updater's own folder in the install directory where downloads wait
// until they are verified, and one verified release may wait in "kept"
// until a pass may install it. No name from the backend or "version.json" can
// reach into it (CheckAgentFileName refuses its name), so nothing in it is
// ever run or read as one of the agent's files before it was checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::install {

inline constexpr char kStagingDirName[] = "korvex-service-updater.staging";
// The folder in it where one verified release waits for the pass that may
// install it (agent/kept_release).
inline constexpr char kKeptDirName[] = "kept";

// The staging folder of the install directory `dir`.
[[nodiscard]] std::string StagingDirOf(std::string_view dir);

// The kept folder (kKeptDirName) in the staging folder of `dir`.
[[nodiscard]] std::string KeptDirOf(std::string_view dir);

// Whether the path is a directory itself: not a link, junction or mount
// point, whatever it leads to.
[[nodiscard]] bool IsPlainDirectory(const std::string& path);

// Removes the entry and, when it is a directory, all in it; links are
// removed as themselves, never followed.
[[nodiscard]] Status RemoveTree(const std::string& path);

// Removes whatever an earlier pass left in the staging folder (a transfer
// cut short, a refused release), all but the kept folder and what is in it,
// and makes the folder if it is missing. It
// inherits the install directory's access list, which the guard checked.
// Returns the folder's path.
[[nodiscard]] Result<std::string> ClearStagingDir(std::string_view dir);

}  // namespace korvex::install
