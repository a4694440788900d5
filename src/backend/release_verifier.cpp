#include "backend/release_verifier.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/strings.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/publisher_pin.h"
#include "log/logger.h"

namespace korvex::backend {
namespace {

// Hexadecimal digits, either case, into bytes. An invalid digit is reported
// before an odd count.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      std::string shown = c >= 0x20 && c < 0x7f ? " '" + std::string(1, text[i]) + "'" : "";
      char code[8];
      static constexpr char kHex[] = "0123456789ABCDEF";
      code[0] = kHex[c >> 4];
      code[1] = kHex[c & 0xf];
      code[2] = '\0';
      return Fail("invalid hexadecimal digit in digest: byte 0x" + std::string(code) + shown);
    }
  }
  if (text.size() % 2 != 0) return Fail("odd number of hexadecimal digits in digest");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1])));
  }
  return bytes;
}

}  // namespace

Status ReleaseVerifier::Verify(const ReleaseEvidence& evidence) const {
  // The cheapest first; the signature is fetched only for a release whose
  // digest matched.
  if (auto digest = CheckDigest(evidence); !digest) return digest;
  if (auto signature = CheckSignature(evidence); !signature) return signature;
  return CheckPublisher(evidence);
}

// Nothing when the digest file holds the SHA-256 of the binary as written;
// else "error with file integrity", with the reason when there is more to
// say than a mismatch.
Status ReleaseVerifier::CheckDigest(const ReleaseEvidence& evidence) const {
  constexpr std::string_view kIntegrity = "error with file integrity";
  auto text = ReadWholeFile(evidence.digest_file, kDigestFileLimit);
  if (!text) {
    return Fail(Error::Wrap(kIntegrity, Error::Wrap("error reading file signature", text.error())));
  }
  auto expected = DecodeHex(TrimSpace(*text));
  if (!expected) return Fail(Error::Wrap(kIntegrity, expected.error()));
  const crypto::FileDigest& actual = evidence.written;
  LogInfo("Written Size: " + std::to_string(actual.size) + " Bytes / SHA256 Hash: " + crypto::LowerHex(actual.digest));
  if (expected->size() != actual.digest.size() ||
      !std::equal(expected->begin(), expected->end(), actual.digest.begin())) {
    return Fail(std::string(kIntegrity));
  }
  return {};
}

Status ReleaseVerifier::CheckSignature(const ReleaseEvidence& evidence) const {
  const std::vector<std::string>& keys = trust_.signing_keys;
  if (keys.empty()) return {};
  const std::string signature_url = evidence.url + ".sig";
  auto signature = evidence.signature ? evidence.signature(signature_url)
                                      : Result<std::string>(Fail("no signature was fetched"));
  if (!signature) {
    return Fail(Error::Wrap("error with file signature: error happened while downloading " + signature_url,
                            signature.error()));
  }
  auto verified = crypto::SignedByAnyOf(keys, evidence.written.digest, *signature);
  if (!verified) return Fail(Error::Wrap("error with file signature: " + signature_url, verified.error()));
  if (!*verified) {
    return Fail("error with file signature: " + signature_url + " is signed by none of the " +
                std::to_string(keys.size()) + " publisher keys");
  }
  LogInfo("Signature checked: " + signature_url);
  return {};
}

Status ReleaseVerifier::CheckPublisher(const ReleaseEvidence& evidence) const {
  if (trust_.publisher_root.empty()) return {};
  if (auto pinned = crypto::VerifyPublisher(evidence.staged_path, trust_.publisher_root); !pinned) {
    return Fail(Error::Wrap("error with the publisher's signature", pinned.error()));
  }
  LogInfo("Publisher checked: " + evidence.staged_path);
  return {};
}

}  // namespace korvex::backend
