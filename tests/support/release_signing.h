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

// The path of the build's test key in DER (ECPrivateKey).
[[nodiscard]] std::string BuildKeyPath();

// r and s (32 big-endian bytes each) as a DER ECDSA-Sig-Value.
[[nodiscard]] std::string DerSignature(std::string_view raw);

}  // namespace korvex::testing
