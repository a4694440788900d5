// The program's version, a build setting (CMake cache variable "Version").
#pragma once

#include <string>
#include <string_view>

namespace korvex::updater {

inline constexpr std::string_view Version = KORVEX_VERSION;

// `version`, or "9999.99.99" for a build that left it empty.
[[nodiscard]] inline std::string ProgramVersionOr(std::string_view version) {
  return version.empty() ? std::string("9999.99.99") : std::string(version);
}

[[nodiscard]] inline std::string ProgramVersion() { return ProgramVersionOr(Version); }

}  // namespace korvex::updater
