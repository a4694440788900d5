#include "crypto/ecdsa_p256.h"

#include <algorithm>

namespace korvex::crypto {
namespace {

// SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING
// with no unused bits holding 0x04 (uncompressed) }, then X and Y.
constexpr std::array<std::uint8_t, 27> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;

// Reads one DER element of the expected tag at `at`, moving past it. Only
// the short length form: every element of a P-256 signature is shorter
// than 128 bytes, and DER forbids the long form there.
Result<std::string_view> ReadElement(std::string_view der, std::size_t& at, std::uint8_t tag, const char* what) {
  if (der.size() - at < 2) return Fail(std::string(what) + " is cut short");
  if (static_cast<std::uint8_t>(der[at]) != tag) return Fail(std::string(what) + " has the wrong type");
  const auto length = static_cast<std::uint8_t>(der[at + 1]);
  if (length >= 0x80) return Fail(std::string(what) + " has a length that is not short-form DER");
  if (der.size() - at - 2 < length) return Fail(std::string(what) + " is cut short");
  std::string_view content = der.substr(at + 2, length);
  at += 2 + length;
  return content;
}

// A minimal positive DER INTEGER of at most 32 significant bytes, into out.
Status ReadScalar(std::string_view der, std::size_t& at, const char* what, std::span<std::uint8_t, 32> out) {
  auto content = ReadElement(der, at, kInteger, what);
  if (!content) return Fail(content.error());
  std::string_view bytes = *content;
  if (bytes.empty()) return Fail(std::string(what) + " is empty");
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  if (first & 0x80) return Fail(std::string(what) + " is negative");
  if (first == 0 && (bytes.size() == 1 || !(static_cast<std::uint8_t>(bytes[1]) & 0x80))) {
    return Fail(std::string(what) + " is zero or not minimally encoded");
  }
  if (first == 0) bytes.remove_prefix(1);
  if (bytes.size() > out.size()) return Fail(std::string(what) + " is longer than 32 bytes");
  std::ranges::fill(out, 0);
  std::ranges::copy(bytes, out.begin() + static_cast<std::ptrdiff_t>(out.size() - bytes.size()));
  return {};
}

// A minimal positive DER INTEGER of a big-endian value: leading zeros
// dropped, one put back when the top bit would read as a sign.
std::string DerInteger(std::span<const std::uint8_t> value) {
  while (value.size() > 1 && value[0] == 0) value = value.subspan(1);
  std::string content(value.begin(), value.end());
  if (static_cast<std::uint8_t>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return std::string{static_cast<char>(kInteger), static_cast<char>(content.size())} + content;
}

}  // namespace

Result<P256PublicKey> P256PublicKeyFromDer(std::string_view der) {
  if (der.size() != kSpkiPrefix.size() + 64 ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return Fail("not a P-256 public key with an uncompressed point in DER SubjectPublicKeyInfo");
  }
  P256PublicKey key{};
  std::ranges::copy(der.substr(kSpkiPrefix.size()), key.begin());
  return key;
}

std::string P256PublicKeyToDer(const P256PublicKey& key) {
  std::string der(kSpkiPrefix.begin(), kSpkiPrefix.end());
  der.append(key.begin(), key.end());
  return der;
}

Result<P256Signature> P256SignatureFromDer(std::string_view der) {
  std::size_t at = 0;
  auto sequence = ReadElement(der, at, kSequence, "the signature");
  if (!sequence) return Fail(sequence.error());
  if (at != der.size()) return Fail("the signature has bytes after its end");
  P256Signature signature{};
  std::size_t inner = 0;
  if (auto r = ReadScalar(*sequence, inner, "the signature's r", std::span(signature).first<32>()); !r) {
    return Fail(r.error());
  }
  if (auto s = ReadScalar(*sequence, inner, "the signature's s", std::span(signature).last<32>()); !s) {
    return Fail(s.error());
  }
  if (inner != sequence->size()) return Fail("the signature has more than r and s");
  return signature;
}

std::string P256SignatureToDer(const P256Signature& signature) {
  const std::string body = DerInteger(std::span(signature).first<32>()) + DerInteger(std::span(signature).last<32>());
  return std::string{static_cast<char>(kSequence), static_cast<char>(body.size())} + body;
}

Result<bool> SignedByAnyOf(std::span<const std::string> keys, const Sha256Digest& digest,
                           std::string_view der_signature) {
  auto signature = P256SignatureFromDer(der_signature);
  if (!signature) return Fail(Error::Wrap("malformed signature", signature.error()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto key = P256PublicKeyFromDer(keys[i]);
    if (!key) return Fail(Error::Wrap("publisher key " + std::to_string(i + 1) + " is malformed", key.error()));
    auto verified = VerifyP256Sha256(*key, digest, *signature);
    if (!verified) return Fail(verified.error());
    if (*verified) return true;
  }
  return false;
}

}  // namespace korvex::crypto
