#include "crypto/libcrypto_posix.h"

#include <optional>

#include "base/shared_library_posix.h"

namespace korvex::crypto {
namespace {

// Never destroyed: OpenSSL stays for the process's life, and its own
// clean-up runs at exit.
struct Opened {
  std::optional<SharedLibrary> library;
  std::optional<Error> error;
};

const Opened& OpenOnce() {
  static const Opened* opened = [] {
    auto* made = new Opened();
    // The soname of the libcrypto this code was built against (OpenSSL 3).
    auto library = SharedLibrary::Open("libcrypto.so.3");
    if (library) {
      made->library.emplace(std::move(*library));
    } else {
      made->error = Error::Wrap("the crypto library could not be loaded", library.error());
    }
    return made;
  }();
  return *opened;
}

// When error is set the table may be empty or only partly bound, so error has to be tested before
// any slot is used.
struct Loaded {
  Libcrypto table;
  std::optional<Error> error;
};

Loaded LoadOnce() {
  Loaded loaded;
  auto library = OpenLibcrypto();
  if (!library) {
    loaded.error = library.error();
    return loaded;
  }
  Status bound;
  const auto bind = [&](const char* name, auto& slot) {
    if (bound) bound = (*library)->Bind(name, slot);
  };
  Libcrypto& t = loaded.table;
  bind("EVP_sha256", t.sha256);
  bind("EVP_MD_CTX_new", t.md_ctx_new);
  bind("EVP_MD_CTX_free", t.md_ctx_free);
  bind("EVP_DigestInit_ex", t.digest_init);
  bind("EVP_DigestUpdate", t.digest_update);
  bind("EVP_DigestFinal_ex", t.digest_final);
  bind("EVP_aes_256_cbc", t.aes_256_cbc);
  bind("EVP_CIPHER_CTX_new", t.cipher_ctx_new);
  bind("EVP_CIPHER_CTX_free", t.cipher_ctx_free);
  bind("EVP_CIPHER_CTX_set_padding", t.cipher_ctx_set_padding);
  bind("EVP_CipherInit_ex", t.cipher_init);
  bind("EVP_CipherUpdate", t.cipher_update);
  bind("EVP_CipherFinal_ex", t.cipher_final);
  bind("RAND_bytes", t.rand_bytes);
  bind("d2i_PUBKEY", t.d2i_pubkey);
  bind("EVP_PKEY_free", t.pkey_free);
  bind("EVP_PKEY_CTX_new", t.pkey_ctx_new);
  bind("EVP_PKEY_CTX_free", t.pkey_ctx_free);
  bind("EVP_PKEY_verify_init", t.verify_init);
  bind("EVP_PKEY_CTX_set_signature_md", t.set_signature_md);
  bind("EVP_PKEY_verify", t.verify);
  if (!bound) loaded.error = bound.error();
  return loaded;
}

}  // namespace

Result<const SharedLibrary*> OpenLibcrypto() {
  const Opened& opened = OpenOnce();
  if (opened.error) return Fail(*opened.error);
  return &*opened.library;
}

Result<const Libcrypto*> LoadLibcrypto() {
  // A function-local static is initialised once even when threads race here: the others wait for
  // the first. Its static storage also keeps the returned pointer valid after the call.
  static const Loaded loaded = LoadOnce();
  if (loaded.error) return Fail(*loaded.error);
  return &loaded.table;
}

}  // namespace korvex::crypto
