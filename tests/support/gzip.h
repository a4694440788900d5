// Decompression of gzip data, for tests that check what was compressed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex::testing {

// The decompressed bytes, or nothing when the data is not one whole gzip stream.
[[nodiscard]] std::optional<std::string> Gunzip(std::string_view data);

}  // namespace korvex::testing
