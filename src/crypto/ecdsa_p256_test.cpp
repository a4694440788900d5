#include "crypto/ecdsa_p256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/digest.h"
#include "support/release_signing.h"

namespace korvex::crypto {
namespace {

using korvex::testing::DerSignature;
using korvex::testing::ReleaseSigner;

// The list holds ints because a value such as 0x80 in a braced list of char would be a narrowing
// error where char is signed. Appending one char at a time also keeps zero bytes, which a C string
// would end at.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// r and s of 32 bytes each, r = 0x01 0x02 ... and s = 0x81 ...: s needs the
// leading zero of a positive DER integer.
std::string Raw() {
  std::string raw;
  for (int i = 0; i < 32; ++i) raw += static_cast<char>(i + 1);
  // s runs from 0x81 to 0xa0. Its first byte has the top bit set, which DER would read as a
  // negative number without the extra zero.
  for (int i = 0; i < 32; ++i) raw += static_cast<char>(0x81 + i);
  return raw;
}

TEST(EcdsaP256Der, SignaturesParseOnlyInStrictDer) {
  // r encodes as 02 20 and 32 bytes, s as 02 21 00 and 32 bytes: 34 + 35 = 69 bytes of body, still
  // under the 128 where short-form lengths end.
  const std::string good = DerSignature(Raw());
  auto parsed = P256SignatureFromDer(good);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(std::string(parsed->begin(), parsed->end()), Raw());

  // Short integers are left-padded: r = 5, s = 0x80 (as 00 80).
  auto small = P256SignatureFromDer(Bytes({0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x02, 0x00, 0x80}));
  ASSERT_TRUE(small) << small.error().message();
  // The parsed form is a fixed 64 bytes, r in 0 to 31 and s in 32 to 63, so a one-byte value lands
  // at index 31 or 63.
  EXPECT_EQ((*small)[31], 5);
  EXPECT_EQ((*small)[63], 0x80);
  EXPECT_EQ((*small)[0], 0);

  // The exact message is compared, so each row shows which check refused it and not merely that
  // one did. Lengths around the flaw are kept consistent for that reason: in the row with r of 33
  // bytes, 0x26 is 38 = 2 + 33 + 3, and the leading 0x7f keeps r positive and minimal, leaving its
  // length as the sole fault.
  const struct {
    const char* what;
    std::string der;
    const char* error;
  } kRefused[] = {
      {"empty", "", "the signature is cut short"},
      {"cut short", good.substr(0, good.size() - 1), "the signature is cut short"},
      {"bytes after", good + std::string(1, '\0'), "the signature has bytes after its end"},
      {"not a sequence", Bytes({0x31, 0x00}), "the signature has the wrong type"},
      {"long-form length", Bytes({0x30, 0x81, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x05}),
       "the signature has a length that is not short-form DER"},
      {"only r", Bytes({0x30, 0x03, 0x02, 0x01, 0x05}), "the signature's s is cut short"},
      {"a third integer", Bytes({0x30, 0x09, 0x02, 0x01, 0x05, 0x02, 0x01, 0x05, 0x02, 0x01, 0x05}),
       "the signature has more than r and s"},
      {"r negative", Bytes({0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x05}), "the signature's r is negative"},
      {"r zero", Bytes({0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05}),
       "the signature's r is zero or not minimally encoded"},
      {"s padded", Bytes({0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x02, 0x00, 0x05}),
       "the signature's s is zero or not minimally encoded"},
      {"s empty", Bytes({0x30, 0x05, 0x02, 0x01, 0x05, 0x02, 0x00}), "the signature's s is empty"},
      {"s not an integer", Bytes({0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x05}), "the signature's s has the wrong type"},
      {"r of 33 bytes", Bytes({0x30, 0x26, 0x02, 0x21}) + std::string(33, '\x7f') + Bytes({0x02, 0x01, 0x05}),
       "the signature's r is longer than 32 bytes"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    auto refused = P256SignatureFromDer(c.der);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(EcdsaP256Der, PublicKeysAreP256PointsInSubjectPublicKeyInfo) {
  const std::string der = ReleaseSigner::Stranger().PublicKeyDer();
  auto key = P256PublicKeyFromDer(der);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(P256PublicKeyToDer(*key), der);

  std::string other_curve = der;
  // Offset 22 is 2 bytes of outer header, 2 of the algorithm's header, 9 of the key type's
  // identifier, 2 of the curve identifier's header, then its eighth byte. Only that byte changes,
  // so all lengths stay right and the curve alone is wrong.
  other_curve[22] = 0x08;  // the curve's last arc
  for (const std::string& bad : {std::string(), der.substr(0, der.size() - 1), der + "x", other_curve}) {
    EXPECT_FALSE(P256PublicKeyFromDer(bad));
  }
}

// The platform's library against signatures made the way a publisher makes
// them; any key of the list may match, so a key can be rotated.
TEST(EcdsaP256, SignaturesVerifyOnlyForTheirKeyAndBytes) {
  const ReleaseSigner signer = ReleaseSigner::Stranger();
  const ReleaseSigner other = ReleaseSigner::Stranger();
  const std::string release = "an agent release";
  const std::string signature = signer.Sign(release);
  const std::vector<std::string> both = {other.PublicKeyDer(), signer.PublicKeyDer()};

  auto rotated = SignedByAnyOf(both, testing::Sha256Of(release), signature);
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_TRUE(*rotated);

  const std::vector<std::string> others = {other.PublicKeyDer()};
  EXPECT_EQ(SignedByAnyOf(others, testing::Sha256Of(release), signature), false);
  EXPECT_EQ(SignedByAnyOf(both, testing::Sha256Of(release + "!"), signature), false);

  // r and s swapped, and r replaced by the curve order (out of range).
  std::string raw(64, '\0');
  auto parsed = P256SignatureFromDer(signature);
  ASSERT_TRUE(parsed);
  std::copy(parsed->begin() + 32, parsed->end(), raw.begin());
  std::copy(parsed->begin(), parsed->begin() + 32, raw.begin() + 32);
  EXPECT_EQ(SignedByAnyOf(both, testing::Sha256Of(release), DerSignature(raw)), false);
  const std::string order = Bytes({0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                   0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51});
  EXPECT_EQ(SignedByAnyOf(both, testing::Sha256Of(release), DerSignature(order + raw.substr(32))), false);

  auto malformed_key = SignedByAnyOf(std::vector<std::string>{"not a key"}, testing::Sha256Of(release), signature);
  ASSERT_FALSE(malformed_key);
  EXPECT_EQ(malformed_key.error().message().rfind("publisher key 1 is malformed: ", 0), 0u);
  auto malformed = SignedByAnyOf(both, testing::Sha256Of(release), signature.substr(1));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message().rfind("malformed signature: ", 0), 0u);
}

}  // namespace
}  // namespace korvex::crypto
