// File-name patterns, as proxy bypass lists use them for host names.
#pragma once

#include <optional>
#include <string_view>

namespace korvex::net {

// Whole-text, case-exact file-name matching as on Windows: "*" any run of
// characters but "\", "?" one such character, "[...]" one of a set with "-"
// ranges and "^" negation; no escape character. Nothing for a malformed
// pattern. Time grows with the product of the two lengths at most.
[[nodiscard]] std::optional<bool> MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace korvex::net
