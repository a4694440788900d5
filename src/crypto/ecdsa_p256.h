// ECDSA over P-256 with SHA-256: the publisher's detached signature of an
// agent release. Keys arrive as DER SubjectPublicKeyInfo and signatures as
// DER, as openssl writes them; both are parsed here, strictly and the same way
// on both platforms, and the platform's library checks the arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/sha256.h"

namespace korvex::crypto {

// A public key as its point's coordinates X and Y, 32 big-endian bytes each.
using P256PublicKey = std::array<std::uint8_t, 64>;
// A signature as its integers r and s, 32 big-endian bytes each.
using P256Signature = std::array<std::uint8_t, 64>;

// The point of a DER SubjectPublicKeyInfo for id-ecPublicKey on prime256v1
// with an uncompressed point; anything else is an error.
[[nodiscard]] Result<P256PublicKey> P256PublicKeyFromDer(std::string_view der);
// The SubjectPublicKeyInfo of the point, as P256PublicKeyFromDer reads it.
[[nodiscard]] std::string P256PublicKeyToDer(const P256PublicKey& key);

// r and s of a DER ECDSA-Sig-Value: SEQUENCE { INTEGER r, INTEGER s }, each
// a minimal positive integer of at most 32 significant bytes, with nothing
// after it. Leading zero bytes are dropped and each integer is left-padded.
[[nodiscard]] Result<P256Signature> P256SignatureFromDer(std::string_view der);
// The DER form of r and s, as P256SignatureFromDer reads it back.
[[nodiscard]] std::string P256SignatureToDer(const P256Signature& signature);

// Whether the signature is the key's over the digest; an error only when
// the platform's library could not check it.
[[nodiscard]] Result<bool> VerifyP256Sha256(const P256PublicKey& key, const Sha256Digest& digest,
                                            const P256Signature& signature);

// Whether the DER signature over the digest is by any of the keys (DER
// SubjectPublicKeyInfo each), so that a publisher can rotate its key. A
// malformed signature or key is an error.
[[nodiscard]] Result<bool> SignedByAnyOf(std::span<const std::string> keys, const Sha256Digest& digest,
                                         std::string_view der_signature);

}  // namespace korvex::crypto
