#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "crypto/cipher.h"

namespace korvex::crypto {
namespace {

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

Result<Bytes> Run(bool encrypt, const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data) {
  if (data.size() % kAesBlockSize != 0) return Fail("AES-CBC data is not a whole number of blocks");
  if (data.size() > static_cast<std::size_t>(INT_MAX - static_cast<int>(kAesBlockSize))) {
    return Fail("AES-CBC data too large");
  }
  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                    encrypt ? 1 : 0) != 1) {
    return Fail("AES-256-CBC is not available");
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);  // the caller pads
  Bytes out(data.size() + kAesBlockSize);
  int written = 0;
  int last = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) {
    return Fail(encrypt ? "AES-256-CBC encryption failed" : "AES-256-CBC decryption failed");
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace

Result<Bytes> AesCbcEncrypt(const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data) {
  return Run(true, key, iv, data);
}

Result<Bytes> AesCbcDecrypt(const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data) {
  return Run(false, key, iv, data);
}

Status SecureRandom(std::span<std::uint8_t> out) {
  // RAND_bytes fills all or fails.
  if (out.size() > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("the secure random source failed");
  }
  return {};
}

}  // namespace korvex::crypto
