// The publisher's half of ECDSA P-256 with SHA-256: making a key pair and
// signing with it, for the release tool. The updater only ever verifies
// (crypto/ecdsa_p256.h), so this half exists on POSIX alone, over OpenSSL's
// libcrypto, loaded on first use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/sha256.h"

namespace korvex::crypto {

struct P256KeyPair {
  std::string private_key_pem;  // PKCS #8, unencrypted: "-----BEGIN PRIVATE KEY-----"
  std::string public_key_der;   // SubjectPublicKeyInfo, as P256PublicKeyFromDer reads it
};

// A new key pair from the system's random source.
[[nodiscard]] Result<P256KeyPair> GenerateP256KeyPair();

// The public key (DER SubjectPublicKeyInfo) of an unencrypted P-256 private
// key in PEM, PKCS #8 or the "EC PRIVATE KEY" form openssl ecparam writes.
// Another curve, another algorithm, an encrypted key (nothing here asks for
// a passphrase) and anything that is not such a key are errors.
[[nodiscard]] Result<std::string> P256PublicKeyOfPem(std::string_view private_key_pem);

// The DER signature over the digest by that key, as `openssl dgst -sha256
// -sign` writes it over the digest's bytes, and as P256SignatureFromDer
// reads it.
[[nodiscard]] Result<std::string> SignP256Sha256(std::string_view private_key_pem, const Sha256Digest& digest);

}  // namespace korvex::crypto
