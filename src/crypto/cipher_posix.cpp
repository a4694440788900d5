/*
 * Runs AES-256-CBC and draws random bytes through libcrypto, reached by the function table that
 * LoadLibcrypto gives. Both cipher directions share Run and differ only in the flag passed to it.
 * Each call makes its own cipher context and frees it on every way out.
 */
#include <climits>
#include <memory>

#include "crypto/cipher.h"
#include "crypto/libcrypto_posix.h"

namespace korvex::crypto {
namespace {

struct ContextDeleter {
  // Called only for a context that was made, so the table had loaded by then; the result is
  // dereferenced on the strength of that.
  void operator()(EVP_CIPHER_CTX* context) const { (*LoadLibcrypto())->cipher_ctx_free(context); }
};

Result<Bytes> Run(bool encrypt, const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data) {
  if (data.size() % kAesBlockSize != 0) return Fail("AES-CBC data is not a whole number of blocks");
  // libcrypto counts in int. Leaving a block below INT_MAX keeps both the size and the sum written
  // + last in range.
  if (data.size() > static_cast<std::size_t>(INT_MAX - static_cast<int>(kAesBlockSize))) {
    return Fail("AES-CBC data too large");
  }
  auto loaded = LoadLibcrypto();
  if (!loaded) return Fail(loaded.error());
  const Libcrypto& api = **loaded;
  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(api.cipher_ctx_new());
  if (!context ||
      api.cipher_init(context.get(), api.aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return Fail("AES-256-CBC is not available");
  }
  api.cipher_ctx_set_padding(context.get(), 0);  // the caller pads
  // One spare block, as libcrypto may ask for more output room than input. For 32 bytes the buffer
  // holds 48, and the resize below cuts it back to the 32 written.
  Bytes out(data.size() + kAesBlockSize);
  int written = 0;
  int last = 0;
  if (api.cipher_update(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      api.cipher_final(context.get(), out.data() + written, &last) != 1) {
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
  auto loaded = LoadLibcrypto();
  if (!loaded) return Fail(loaded.error());
  // RAND_bytes fills all or fails.
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      (*loaded)->rand_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("the secure random source failed");
  }
  return {};
}

}  // namespace korvex::crypto
