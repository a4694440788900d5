// The program's version, a build setting (CMake cache variable "Version")
// that only the executable's own translation unit is compiled with, so that
// one build can link the same code into programs of different versions.
#pragma once

#include <string>
#include <string_view>

namespace korvex::updater {

// `version`, or "9999.99.99" for a build that left it empty.
[[nodiscard]] inline std::string ProgramVersionOr(std::string_view version) {
  return version.empty() ? std::string("9999.99.99") : std::string(version);
}

}  // namespace korvex::updater
