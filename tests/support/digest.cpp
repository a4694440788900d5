/*
 * Hashes bytes with SHA-256 and spells the digest in hexadecimal; a failing hash fails the test
 * and gives an empty string.
 */
#include "support/digest.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"

namespace korvex::testing {

std::string Sha256Hex(std::string_view bytes) {
  auto hash = crypto::Sha256::Create();
  if (!hash || !hash->Update(bytes)) {
    ADD_FAILURE() << "SHA-256 is not available";
    return {};
  }
  auto digest = hash->Finish();
  if (!digest) {
    ADD_FAILURE() << digest.error().message();
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto byte : *digest) {
    // High half first: the byte 0x3f becomes "3f".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

}  // namespace korvex::testing
