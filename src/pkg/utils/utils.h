// Host helpers: the install location.
#pragma once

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

}  // namespace korvex::utils
