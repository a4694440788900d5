// The SHA-256 digest of bytes, raw or as lower-case hexadecimal (what a test
// backend serves as a binary's digest file).
#pragma once

#include <string>
#include <string_view>

#include "crypto/sha256.h"

namespace korvex::testing {

[[nodiscard]] crypto::Sha256Digest Sha256Of(std::string_view bytes);
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

}  // namespace korvex::testing
