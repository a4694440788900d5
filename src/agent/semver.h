// Precedence of semantic versions written with a leading "v" ("v1.2.3",
// "v1.2", "v1", "v1.2.3-rc.1+build"): short forms fill missing numbers with
// 0; pre-release and build parts only after all three numbers; the build
// part never counts. An invalid text is lower than any valid one, and two
// invalid texts are equal.
#pragma once

#include <string_view>

namespace korvex::agent {

// True when the text is a valid version with its leading "v".
[[nodiscard]] bool IsValidVersion(std::string_view text);

// -1, 0 or +1 as a is lower than, equal to or higher than b.
[[nodiscard]] int CompareVersions(std::string_view a, std::string_view b);

}  // namespace korvex::agent
