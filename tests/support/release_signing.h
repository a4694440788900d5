// Signs agent releases as a publisher does: ECDSA P-256 over the SHA-256 of
// the bytes, the signature in DER (what `openssl dgst -sha256 -sign` writes).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvex::testing {

class ReleaseSigner {
 public:
  // The build's throwaway key (test-trust/update-key.der beside the tests),
  // whose public half the updater under test trusts.
  static ReleaseSigner BuildKey();
  // A key made now, which nothing trusts.
  static ReleaseSigner Stranger();

  ~ReleaseSigner();
  ReleaseSigner(ReleaseSigner&&) noexcept;
  ReleaseSigner& operator=(ReleaseSigner&&) noexcept;

  // The DER signature of the bytes; empty (and a test failure) on error.
  [[nodiscard]] std::string Sign(std::string_view bytes) const;
  // The public key as DER SubjectPublicKeyInfo.
  [[nodiscard]] std::string PublicKeyDer() const;

 private:
  struct Impl;  // the platform's half
  explicit ReleaseSigner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The binary as the publisher ships it: on a Windows build that pins the
// test publisher (under Wine), Authenticode-signed by that publisher's leaf,
// cached by content since the host's signer takes a moment; elsewhere, and
// for bytes it signed already, the binary unchanged.
[[nodiscard]] std::string PublisherSigned(const std::string& binary);

// Whether this build pins the test publisher and can sign for it here (a
// Windows build with the test trust, under Wine).
[[nodiscard]] bool PinsTestPublisher();
// The binary Authenticode-signed by a self-signed certificate with the test
// publisher's subject name: what the pin must refuse. Only where
// PinsTestPublisher().
[[nodiscard]] std::string ImpostorSigned(const std::string& binary);

// The path of the build's test key in DER (ECPrivateKey).
[[nodiscard]] std::string BuildKeyPath();

// r and s (32 big-endian bytes each) as a DER ECDSA-Sig-Value.
[[nodiscard]] std::string DerSignature(std::string_view raw);

}  // namespace korvex::testing
