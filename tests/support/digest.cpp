#include "support/digest.h"

#include <gtest/gtest.h>

namespace korvex::testing {

crypto::Sha256Digest Sha256Of(std::string_view bytes) {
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
  return *digest;
}

std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto byte : Sha256Of(bytes)) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

}  // namespace korvex::testing
