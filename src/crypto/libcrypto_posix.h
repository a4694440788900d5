// OpenSSL's libcrypto, loaded on first use like libcurl, so that a run that
// hashes and encrypts nothing (-version, -status, -h) does not map and
// relocate it. Once loaded it stays: libcurl shares it, and OpenSSL's own
// clean-up runs at exit.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "base/shared_library_posix.h"

namespace korvex::crypto {

struct Libcrypto {
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_aes_256_cbc) aes_256_cbc = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_set_padding) cipher_ctx_set_padding = nullptr;
  decltype(&::EVP_CipherInit_ex) cipher_init = nullptr;
  decltype(&::EVP_CipherUpdate) cipher_update = nullptr;
  decltype(&::EVP_CipherFinal_ex) cipher_final = nullptr;
  int (*rand_bytes)(unsigned char*, int) = nullptr;
  decltype(&::d2i_PUBKEY) d2i_pubkey = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_PKEY_CTX_new) pkey_ctx_new = nullptr;
  decltype(&::EVP_PKEY_CTX_free) pkey_ctx_free = nullptr;
  decltype(&::EVP_PKEY_verify_init) verify_init = nullptr;
  decltype(&::EVP_PKEY_CTX_set_signature_md) set_signature_md = nullptr;
  decltype(&::EVP_PKEY_verify) verify = nullptr;
};

// The loaded table, or why it could not be loaded (tried once a process).
// Safe from any thread.
[[nodiscard]] Result<const Libcrypto*> LoadLibcrypto();

// The library itself, the one load of it in the process (tried once, never
// closed), for a table of more procedures than the one above: signing's,
// which the updater never binds. Safe from any thread.
[[nodiscard]] Result<const SharedLibrary*> OpenLibcrypto();

}  // namespace korvex::crypto
