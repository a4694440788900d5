// The process environment, read and written through the platform's own
// calls (the C runtime's copy on Windows misses later changes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// The variable's value; nothing when it is not set.
[[nodiscard]] std::optional<std::string> GetEnv(std::string_view name);
// Sets the variable, or removes it when the value is nothing.
void SetEnv(std::string_view name, const std::optional<std::string>& value);

}  // namespace korvex
