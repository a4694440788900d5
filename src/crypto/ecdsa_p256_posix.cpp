#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "crypto/ecdsa_p256.h"

namespace korvex::crypto {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct SignatureDeleter {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct BytesDeleter {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

}  // namespace

Result<bool> VerifyP256Sha256(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
  const std::string spki = P256PublicKeyToDer(key);
  const auto* in = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())));
  if (!pkey) return Fail("the publisher key is not a point of P-256");

  // libcrypto takes the DER form; it is rebuilt from r and s so that both
  // platforms accept exactly what P256SignatureFromDer accepts.
  std::unique_ptr<ECDSA_SIG, SignatureDeleter> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail("out of memory checking a signature");
  }
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return Fail("out of memory checking a signature");
  std::unique_ptr<unsigned char, BytesDeleter> owned(der);

  std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> context(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return Fail("ECDSA with SHA-256 is not available");
  }
  // 1: it verifies; 0 or a negative value: it does not (libcrypto reports
  // an r or s out of range as an error, which is still a bad signature).
  return EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(der_size), digest.data(), digest.size()) == 1;
}

}  // namespace korvex::crypto
