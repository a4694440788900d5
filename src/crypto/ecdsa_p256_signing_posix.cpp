#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto/ecdsa_p256.h"
#include "crypto/ecdsa_p256_signing.h"
#include "crypto/libcrypto_posix.h"

namespace korvex::crypto {
namespace {

// What signing needs beyond the verifying table of libcrypto_posix, bound
// from its one load of the library: kept apart so that the updater, which
// never signs, binds none of it.
struct Signing {
  decltype(&::EVP_PKEY_Q_keygen) q_keygen = nullptr;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
  decltype(&::BIO_new) bio_new = nullptr;
  decltype(&::BIO_s_mem) bio_s_mem = nullptr;
  decltype(&::BIO_ctrl) bio_ctrl = nullptr;
  decltype(&::BIO_free) bio_free = nullptr;
  decltype(&::PEM_write_bio_PKCS8PrivateKey) write_pkcs8_pem = nullptr;
  decltype(&::PEM_read_bio_PrivateKey) read_private_pem = nullptr;
  decltype(&::i2d_PUBKEY) i2d_pubkey = nullptr;
  decltype(&::EVP_PKEY_sign_init) sign_init = nullptr;
  decltype(&::EVP_PKEY_sign) sign = nullptr;
};

struct Loaded {
  const Libcrypto* common = nullptr;
  Signing table;
  std::optional<Error> error;
};

Loaded LoadOnce() {
  Loaded loaded;
  auto common = LoadLibcrypto();
  if (!common) {
    loaded.error = common.error();
    return loaded;
  }
  loaded.common = *common;
  auto library = OpenLibcrypto();
  if (!library) {
    loaded.error = library.error();
    return loaded;
  }
  Status bound;
  const auto bind = [&](const char* name, auto& slot) {
    if (bound) bound = (*library)->Bind(name, slot);
  };
  Signing& t = loaded.table;
  bind("EVP_PKEY_Q_keygen", t.q_keygen);
  bind("BIO_new_mem_buf", t.bio_new_mem_buf);
  bind("BIO_new", t.bio_new);
  bind("BIO_s_mem", t.bio_s_mem);
  bind("BIO_ctrl", t.bio_ctrl);
  bind("BIO_free", t.bio_free);
  bind("PEM_write_bio_PKCS8PrivateKey", t.write_pkcs8_pem);
  bind("PEM_read_bio_PrivateKey", t.read_private_pem);
  bind("i2d_PUBKEY", t.i2d_pubkey);
  bind("EVP_PKEY_sign_init", t.sign_init);
  bind("EVP_PKEY_sign", t.sign);
  if (!bound) loaded.error = bound.error();
  return loaded;
}

Result<const Loaded*> Load() {
  static const Loaded loaded = LoadOnce();
  if (loaded.error) return Fail(*loaded.error);
  return &loaded;
}

struct KeyDeleter {
  const Libcrypto* api;
  void operator()(EVP_PKEY* key) const { api->pkey_free(key); }
};
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct BioDeleter {
  const Signing* api;
  void operator()(BIO* bio) const { api->bio_free(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;

// Refuses every passphrase request: an encrypted key fails to read instead
// of prompting on the terminal.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*user*/) { return -1; }

Result<std::string> PublicDer(const Signing& api, EVP_PKEY* key) {
  const int size = api.i2d_pubkey(key, nullptr);
  if (size <= 0) return Fail("the public key could not be encoded");
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (api.i2d_pubkey(key, &out) != size) return Fail("the public key could not be encoded");
  // Only P-256 with an uncompressed point is a publisher key.
  if (auto point = P256PublicKeyFromDer(der); !point) return Fail("the key is not a P-256 key");
  return der;
}

Result<UniqueKey> ReadPrivatePem(const Loaded& loaded, std::string_view pem) {
  const Signing& api = loaded.table;
  UniqueBio bio(api.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BioDeleter{&api});
  if (!bio) return Fail("out of memory reading the private key");
  UniqueKey key(api.read_private_pem(bio.get(), nullptr, NoPassphrase, nullptr), KeyDeleter{loaded.common});
  if (!key) return Fail("not an unencrypted private key in PEM");
  return key;
}

}  // namespace

Result<P256KeyPair> GenerateP256KeyPair() {
  auto loaded = Load();
  if (!loaded) return Fail(loaded.error());
  const Signing& api = (*loaded)->table;
  UniqueKey key(api.q_keygen(nullptr, nullptr, "EC", "P-256"), KeyDeleter{(*loaded)->common});
  if (!key) return Fail("no P-256 key could be made");
  UniqueBio bio(api.bio_new(api.bio_s_mem()), BioDeleter{&api});
  if (!bio || api.write_pkcs8_pem(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("the private key could not be written as PEM");
  }
  char* data = nullptr;
  const long size = api.bio_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data
  if (size <= 0 || data == nullptr) return Fail("the private key could not be written as PEM");
  P256KeyPair pair{.private_key_pem = std::string(data, static_cast<std::size_t>(size))};
  auto der = PublicDer(api, key.get());
  if (!der) return Fail(der.error());
  pair.public_key_der = std::move(*der);
  return pair;
}

Result<std::string> P256PublicKeyOfPem(std::string_view private_key_pem) {
  auto loaded = Load();
  if (!loaded) return Fail(loaded.error());
  auto key = ReadPrivatePem(**loaded, private_key_pem);
  if (!key) return Fail(key.error());
  return PublicDer((*loaded)->table, key->get());
}

Result<std::string> SignP256Sha256(std::string_view private_key_pem, const Sha256Digest& digest) {
  auto loaded = Load();
  if (!loaded) return Fail(loaded.error());
  const Libcrypto& common = *(*loaded)->common;
  const Signing& api = (*loaded)->table;
  auto key = ReadPrivatePem(**loaded, private_key_pem);
  if (!key) return Fail(key.error());
  if (auto der = PublicDer(api, key->get()); !der) return Fail(der.error());
  const auto free_context = [&common](EVP_PKEY_CTX* context) { common.pkey_ctx_free(context); };
  std::unique_ptr<EVP_PKEY_CTX, decltype(free_context)> context(common.pkey_ctx_new(key->get(), nullptr),
                                                                free_context);
  if (!context || api.sign_init(context.get()) != 1 || common.set_signature_md(context.get(), common.sha256()) != 1) {
    return Fail("ECDSA with SHA-256 is not available");
  }
  std::size_t size = 0;
  if (api.sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) return Fail("signing failed");
  std::string signature(size, '\0');
  if (api.sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, digest.data(),
               digest.size()) != 1) {
    return Fail("signing failed");
  }
  signature.resize(size);
  // Through the strict reader: what is published must be what the updater
  // accepts.
  auto parsed = P256SignatureFromDer(signature);
  if (!parsed) return Fail(Error::Wrap("libcrypto's signature does not read back", parsed.error()));
  return P256SignatureToDer(*parsed);
}

}  // namespace korvex::crypto
