/*
 * Checks the raw AES-CBC of the platform, then Encrypt and Decrypt as a whole, then the padding
 * alone. Encrypt draws its own vector, so its output cannot be compared with a fixed answer; tests
 * that need one call AesCbcEncrypt with kIv and put that vector in front by hand, in the layout
 * Encrypt writes. Decrypt then reads the value with the passphrase, which also checks the key it
 * derives against kPassphraseKey.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::crypto {
namespace {

// Takes two digits a byte; an odd last digit is dropped, so "abc" gives the single byte ab.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The copy is not bounded by the array, so hex must not be longer than it: at most 64 digits for
// an AesKey and 32 for an AesIv. Shorter input leaves zeros at the end.
template <typename Array>
Array HexArray(std::string_view hex) {
  const Bytes bytes = Hex(hex);
  Array out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Known answers, computed independently with
//   openssl enc -aes-256-cbc -K <key> -iv <iv> [-nopad]
// the key being sha256sum of the passphrase for the passphrase rows.
constexpr std::string_view kPassphrase = "Korvex test passphrase 1";
// Has to change together with kPassphrase: Decrypt hashes the passphrase itself, while the tests
// encrypt with this key directly.
constexpr std::string_view kPassphraseKey = "804b0ca1c01978cd0b7b1dbd1718b23ade8aa40cf5544a3a69656e9b6bc1c64e";
constexpr std::string_view kIv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

struct Vector {
  std::string plaintext;
  std::string ciphertext;  // hex, PKCS#7 padding included
};
// The lengths cover the padding's cases: 0 bytes give a block of padding alone, 1 byte gains 15,
// 16 bytes gain a whole second block, and 25 bytes gain 7 to reach 32.
const Vector kVectors[] = {
    {"", "54ca45a894c260bda59a0bdc1a2eab76"},
    {"x", "328c5f670b056007c45bc29761ae0cad"},
    {"http://proxy:123", "d015220b56c94949f5f42dd5cd977b19c746727d313b986f2794a86af78f5f4e"},
    {"http://u:p@127.0.0.1:3128", "1f545e8754f9dde2ea2ee67f66834339cb164861b47249d871461f2c0465b5ee"},
};

TEST(AesCbc, Sp800_38aVector) {
  // NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
  const auto key = HexArray<AesKey>("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
  const auto iv = HexArray<AesIv>("000102030405060708090a0b0c0d0e0f");
  const Bytes plaintext = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes ciphertext = Hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  // Four blocks in and four out, since neither half pads; more than one block is needed to
  // exercise the chaining.
  auto encrypted = AesCbcEncrypt(key, iv, plaintext);
  ASSERT_TRUE(encrypted) << encrypted.error().message();
  EXPECT_EQ(*encrypted, ciphertext);
  auto decrypted = AesCbcDecrypt(key, iv, ciphertext);
  ASSERT_TRUE(decrypted) << decrypted.error().message();
  EXPECT_EQ(*decrypted, plaintext);
  // One byte short of a block must be refused, not rounded up, because padding is the caller's
  // work.
  EXPECT_FALSE(AesCbcEncrypt(key, iv, Bytes(15)));
}

TEST(Crypto, KnownAnswers) {
  const auto key = HexArray<AesKey>(kPassphraseKey);
  const auto iv = HexArray<AesIv>(kIv);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.plaintext);
    // The writer's steps with a fixed vector.
    auto encrypted = AesCbcEncrypt(key, iv, AddPadding(Text(v.plaintext), kAesBlockSize));
    ASSERT_TRUE(encrypted) << encrypted.error().message();
    EXPECT_EQ(*encrypted, Hex(v.ciphertext));
    // The reader, whole: the vector, then the ciphertext.
    Bytes stored = Hex(kIv);
    const Bytes ciphertext = Hex(v.ciphertext);
    stored.insert(stored.end(), ciphertext.begin(), ciphertext.end());
    auto decrypted = Decrypt(stored, kPassphrase);
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    EXPECT_EQ(*decrypted, Text(v.plaintext));
  }
}

TEST(Crypto, EncryptUsesAFreshVectorAndRoundTrips) {
  // Lengths on both sides of the block edges: 15 is padded to 16 and gives 32 bytes with the
  // vector, while 16 grows to 32 and gives 48.
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    SCOPED_TRACE(length);
    const Bytes plaintext(length, 'a');
    auto first = Encrypt(plaintext, kPassphrase);
    auto second = Encrypt(plaintext, kPassphrase);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 16 + 16 * (length / 16 + 1));
    // The same plaintext and key must give different bytes; equality would mean that the vector
    // was reused.
    EXPECT_NE(*first, *second);
    auto decrypted = Decrypt(*first, kPassphrase);
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    EXPECT_EQ(*decrypted, plaintext);
  }
}

TEST(Crypto, DecryptRefusesMalformedData) {
  // Each size fails before anything is decrypted: 16 is a vector with no ciphertext, and 33 leaves
  // 17 bytes after the vector. A size of 32 would pass this check, so it is not in the list.
  for (std::size_t size : {0u, 1u, 15u, 16u, 20u, 31u, 33u, 47u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Decrypt(Bytes(size, 7), kPassphrase));
  }
  // A last decrypted byte larger than the data.
  const auto key = HexArray<AesKey>(kPassphraseKey);
  const auto iv = HexArray<AesIv>(kIv);
  // Encrypted without AddPadding, which could not write 17 for blocks of 16. It decrypts to 16
  // bytes with a count of 17, so the comparison with the size is the one that fails.
  Bytes block(16, 'a');
  block.back() = 17;
  auto ciphertext = AesCbcEncrypt(key, iv, block);
  ASSERT_TRUE(ciphertext);
  Bytes stored = Hex(kIv);
  stored.insert(stored.end(), ciphertext->begin(), ciphertext->end());
  auto decrypted = Decrypt(stored, kPassphrase);
  ASSERT_FALSE(decrypted);
  EXPECT_EQ(decrypted.error().message(), "invalid padding: count exceeds the data");
}

// A value written with another passphrase decrypts to noise, which must be
// an error, never an address. Fixed vector and text: the noise is the same
// on every run.
TEST(Crypto, AnotherPassphraseIsAnError) {
  const auto key = HexArray<AesKey>(kPassphraseKey);
  const auto iv = HexArray<AesIv>(kIv);
  for (std::string_view address : {"http://proxy.example:3128", "10.0.0.5:3128", "http://u:pw@p:1"}) {
    SCOPED_TRACE(address);
    auto ciphertext = AesCbcEncrypt(key, iv, AddPadding(Text(address), kAesBlockSize));
    ASSERT_TRUE(ciphertext);
    Bytes stored = Hex(kIv);
    stored.insert(stored.end(), ciphertext->begin(), ciphertext->end());
    // Shows first that the stored value is readable, so the error below can come only from the
    // other passphrase.
    ASSERT_EQ(Decrypt(stored, kPassphrase), Text(address));
    const auto other = Decrypt(stored, "another passphrase of 30 chars");
    // The streamed text is evaluated only when the assertion fails, which is when other holds a
    // value to dereference.
    ASSERT_FALSE(other.has_value()) << std::string(other->begin(), other->end());
    EXPECT_TRUE(other.error().message().starts_with("invalid padding")) << other.error().message();
  }
}

TEST(Padding, AddAndTrim) {
  EXPECT_EQ(AddPadding(Text("abc"), 4), Bytes({'a', 'b', 'c', 1}));
  EXPECT_EQ(AddPadding(Text("abcd"), 4), Bytes({'a', 'b', 'c', 'd', 4, 4, 4, 4}));
  // The parentheses matter: Bytes(16, 16) is sixteen bytes of value 16, where braces would make
  // two bytes.
  EXPECT_EQ(AddPadding({}, 16), Bytes(16, 16));
  EXPECT_EQ(*TrimPadding(Bytes({'a', 'b', 2, 2})), Text("ab"));
  // A count equal to the size is valid and leaves nothing.
  EXPECT_EQ(*TrimPadding(Bytes({3, 3, 3})), Bytes{});
  EXPECT_EQ(*TrimPadding(Bytes(16, 16)), Bytes{});
  // What a wrong key or a corrupt value decrypts to.
  const struct {
    Bytes data;
    const char* error;
  } kBad[] = {
      {Bytes{}, "invalid padding: no data"},
      {Bytes({3, 4}), "invalid padding: count exceeds the data"},
      {Bytes({'a', 'b', 9, 2}), "invalid padding: its bytes differ from the count"},
      {Bytes({'a', 'b', 0}), "invalid padding: count 0"},
      {Bytes(17, 17), "invalid padding: count 17"},
  };
  // The messages also pin the order of the checks: {3, 4} fails on the size, while seventeen bytes
  // of 17 pass that and fail on the range.
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.error);
    const auto trimmed = TrimPadding(c.data);
    ASSERT_FALSE(trimmed.has_value());
    EXPECT_EQ(trimmed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace korvex::crypto
