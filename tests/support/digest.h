// The SHA-256 digest of bytes as lower-case hexadecimal: what a test backend
// serves as a binary's digest file.
#pragma once

#include <string>
#include <string_view>

namespace korvex::testing {

[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

}  // namespace korvex::testing
