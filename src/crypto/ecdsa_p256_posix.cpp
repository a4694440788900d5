#include <memory>
#include <string>

#include "crypto/ecdsa_p256.h"
#include "crypto/libcrypto_posix.h"

namespace korvex::crypto {

Result<bool> VerifyP256Sha256(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
  auto loaded = LoadLibcrypto();
  if (!loaded) return Fail(loaded.error());
  const Libcrypto& api = **loaded;
  const auto free_key = [&api](EVP_PKEY* pkey) { api.pkey_free(pkey); };
  const auto free_context = [&api](EVP_PKEY_CTX* context) { api.pkey_ctx_free(context); };

  const std::string spki = P256PublicKeyToDer(key);
  const auto* in = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, decltype(free_key)> pkey(api.d2i_pubkey(nullptr, &in, static_cast<long>(spki.size())),
                                                     free_key);
  if (!pkey) return Fail("the publisher key is not a point of P-256");
  std::unique_ptr<EVP_PKEY_CTX, decltype(free_context)> context(api.pkey_ctx_new(pkey.get(), nullptr), free_context);
  if (!context || api.verify_init(context.get()) != 1 || api.set_signature_md(context.get(), api.sha256()) != 1) {
    return Fail("ECDSA with SHA-256 is not available");
  }
  // libcrypto takes the DER form: made again from r and s, so that both
  // platforms accept exactly what P256SignatureFromDer accepts. 1: it
  // verifies; 0 or a negative value (an r or s out of range) it does not.
  const std::string der = P256SignatureToDer(signature);
  return api.verify(context.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data(),
                    digest.size()) == 1;
}

}  // namespace korvex::crypto
