// The SHA-256 of a whole file, read in pieces, and digests as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "crypto/sha256.h"

namespace korvex::crypto {

struct FileDigest {
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

[[nodiscard]] Result<FileDigest> DigestFile(const std::string& path);

// Two lower-case hexadecimal digits a byte.
[[nodiscard]] std::string LowerHex(std::span<const std::uint8_t> bytes);

}  // namespace korvex::crypto
