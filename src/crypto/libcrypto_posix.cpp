#include "crypto/libcrypto_posix.h"

#include <dlfcn.h>

#include <optional>
#include <string>
#include <type_traits>

namespace korvex::crypto {
namespace {

// The soname of the libcrypto this code was built against (OpenSSL 3).
constexpr char kSoname[] = "libcrypto.so.3";

struct Loaded {
  Libcrypto table;
  std::optional<Error> error;
};

Loaded LoadOnce() {
  Loaded loaded;
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.error = Error(std::string("the crypto library could not be loaded: ") + (why != nullptr ? why : kSoname));
    return loaded;
  }
  const auto resolve = [&](const char* name, auto& slot) {
    if (loaded.error) return;
    void* found = ::dlsym(library, name);
    if (found == nullptr) loaded.error = Error("the crypto library " + std::string(kSoname) + " has no " + name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
  };
  Libcrypto& t = loaded.table;
  resolve("EVP_sha256", t.sha256);
  resolve("EVP_MD_CTX_new", t.md_ctx_new);
  resolve("EVP_MD_CTX_free", t.md_ctx_free);
  resolve("EVP_DigestInit_ex", t.digest_init);
  resolve("EVP_DigestUpdate", t.digest_update);
  resolve("EVP_DigestFinal_ex", t.digest_final);
  resolve("EVP_aes_256_cbc", t.aes_256_cbc);
  resolve("EVP_CIPHER_CTX_new", t.cipher_ctx_new);
  resolve("EVP_CIPHER_CTX_free", t.cipher_ctx_free);
  resolve("EVP_CIPHER_CTX_set_padding", t.cipher_ctx_set_padding);
  resolve("EVP_CipherInit_ex", t.cipher_init);
  resolve("EVP_CipherUpdate", t.cipher_update);
  resolve("EVP_CipherFinal_ex", t.cipher_final);
  resolve("RAND_bytes", t.rand_bytes);
  resolve("d2i_PUBKEY", t.d2i_pubkey);
  resolve("EVP_PKEY_free", t.pkey_free);
  resolve("EVP_PKEY_CTX_new", t.pkey_ctx_new);
  resolve("EVP_PKEY_CTX_free", t.pkey_ctx_free);
  resolve("EVP_PKEY_verify_init", t.verify_init);
  resolve("EVP_PKEY_CTX_set_signature_md", t.set_signature_md);
  resolve("EVP_PKEY_verify", t.verify);
  return loaded;
}

}  // namespace

Result<const Libcrypto*> LoadLibcrypto() {
  static const Loaded loaded = LoadOnce();
  if (loaded.error) return Fail(*loaded.error);
  return &loaded.table;
}

}  // namespace korvex::crypto
