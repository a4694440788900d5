// Programs built with the tests.
#pragma once

#include <string>
#include <string_view>

namespace korvex::testing {

// The path of a program built beside the running test executable, given its
// name without suffix ("fake_agent"; ".exe" is added on Windows). The file
// is not checked for existence.
[[nodiscard]] std::string BinaryPath(std::string_view name);

}  // namespace korvex::testing
