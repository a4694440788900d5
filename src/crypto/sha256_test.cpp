/*
 * Checks SHA-256 against known digests: each case runs Create, Update over its pieces and Finish,
 * then compares the result as lowercase hexadecimal.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::crypto {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) {
    // High half first: 0xe3 gives 'e' from the shift and '3' from the low four bits.
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

// Known answers; the long input is fed in uneven pieces.
TEST(Sha256, KnownAnswers) {
  const struct {
    std::string input;
    std::size_t piece;
    const char* digest;
  } kCases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), 4093, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.digest);
    auto hash = Sha256::Create();
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    // The empty input makes no Update call, so Finish follows Create directly. The million bytes
    // go in as 244 pieces of 4093 and a last one of 1308, which substr cuts short.
    for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
      ASSERT_TRUE(hash->Update(std::string_view(c.input).substr(at, c.piece)).has_value());
    }
    const auto digest = hash->Finish();
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(Hex(*digest), c.digest);
  }
}

}  // namespace
}  // namespace korvex::crypto
