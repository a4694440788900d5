// Whether a fetched agent release may be installed: its digest file, the
// signature by a built-in key and, on Windows, the pinned Authenticode
// publisher. It judges what was fetched and fetches nothing itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/file_digest.h"

namespace korvex::backend {

// A digest file holds 64 digits; anything near this size is not one.
inline constexpr std::size_t kDigestFileLimit = 64 * 1024;
// A DER P-256 signature takes at most 72 bytes.
inline constexpr std::size_t kSignatureFileLimit = 4 * 1024;

// What an agent binary must carry beyond its digest, which comes from the
// same place as the binary and so proves nothing about who made it.
struct ReleaseTrust {
  // ECDSA P-256 keys as DER SubjectPublicKeyInfo. When there are any, the
  // binary at URL must come with URL + ".sig", the DER signature over its
  // SHA-256 by one of them (several allow a key's rotation).
  std::vector<std::string> signing_keys;
  // Windows: the DER root certificate an Authenticode signature of the
  // binary must chain to (crypto::VerifyPublisher); empty for none.
  std::string publisher_root;
};

// What was fetched of one release, as the verifier reads it.
struct ReleaseEvidence {
  std::string url;                // the binary's address; its signature is at url + ".sig"
  crypto::FileDigest written;     // size and SHA-256 of the bytes written, never read back
  std::string digest_file;        // the fetched url + ".sha256", on the disk
  std::string staged_path;        // the binary under its staging name, for the publisher pin
  // The signature's bytes, or why they could not be had. Asked only when
  // the trust holds keys, and only once the digest matched: a release
  // refused for its digest costs no further request.
  std::function<Result<std::string>(const std::string& signature_url)> signature;
};

class ReleaseVerifier {
 public:
  explicit ReleaseVerifier(ReleaseTrust trust = {}) : trust_(std::move(trust)) {}

  [[nodiscard]] const ReleaseTrust& trust() const { return trust_; }

  // Each check in turn, the first refusal returned: "error with file
  // integrity", "error with file signature: …", "error with the publisher's
  // signature: …". Each check passed is logged at info level.
  [[nodiscard]] Status Verify(const ReleaseEvidence& evidence) const;

 private:
  // The digest file holds the SHA-256 of the bytes written.
  [[nodiscard]] Status CheckDigest(const ReleaseEvidence& evidence) const;
  // With keys: url + ".sig" is a signature of that SHA-256 by one of them.
  [[nodiscard]] Status CheckSignature(const ReleaseEvidence& evidence) const;
  // With a pinned root: the staged binary's Authenticode signature chains to it.
  [[nodiscard]] Status CheckPublisher(const ReleaseEvidence& evidence) const;

  ReleaseTrust trust_;
};

}  // namespace korvex::backend
