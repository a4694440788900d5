// Host helpers: the install location.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::utils {

// The updater's own executable inside the install directory. The name is the
// Windows one on every target: the path only serves logging.
inline constexpr std::string_view kUpdaterExeName = "korvex-service-updater-windows-x64.exe";

struct InstallLocation {
  std::string dir;       // "InstallPath" exactly as stored (trailing separator kept)
  std::string exe_path;  // dir joined with kUpdaterExeName, cleaned
};

// Reads "InstallPath" under the product's key in the 32-bit view. The
// directory is not checked for existence; an empty value gives an empty
// directory and the bare executable name.
[[nodiscard]] Result<InstallLocation> GetInstallPath();

// Writes the whole content to the name inside the install directory,
// replacing an existing file; no directory is made. The content goes to
// "NAME.partial" first and takes the name only when whole and on the disk,
// so a crash never leaves a part of it under the name. When the install
// directory is unknown the error is logged and the name is taken relative
// to the working directory. Callers must not include <windows.h>, whose
// CreateFile macro would rename the call.
[[nodiscard]] Status CreateFile(std::string_view name, std::string_view content);

// CreateFile with the content of the file at `from` (a full path), copied
// in pieces: a copy of the agent's binary costs no more memory than a piece.
[[nodiscard]] Status CopyIntoInstallDir(const std::string& from, std::string_view name);

// How long the version probe may run before it is killed.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{60'000};

// The agent's version from "BINARY -version": its output without line
// feeds, blanks and tabs (carriage returns stay). Empty when the binary does
// not exist (nothing logged), or when it cannot run, fails or outlives the
// limit ("error getting version from korvex service: %v" logged).
[[nodiscard]] std::string GetInstalledServiceVersion(const std::string& exec_path,
                                                     std::chrono::milliseconds limit = kVersionProbeLimit);

// Names from the backend and from "version.json" are joined to the install
// directory and then written and run: they must stay inside it. Fails for an
// absolute, drive-qualified or UNC name, one with ":" (a drive or an
// alternate data stream) and one whose ".." climbs out; `field` names the
// name in the error. Both separators count on every target. Empty is allowed.
[[nodiscard]] Status CheckInsideInstallDir(std::string_view field, std::string_view name);

}  // namespace korvex::utils
