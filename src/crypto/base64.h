// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::crypto {

[[nodiscard]] std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding: padding required, nothing after it. Carriage returns and
// line feeds anywhere are skipped. Errors name the fault and the offset of
// the input byte at fault: "invalid Base64 at byte 4: not a Base64 character".
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace korvex::crypto
