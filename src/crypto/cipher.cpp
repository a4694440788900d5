/*
 * Turns a passphrase and a plaintext into one self-contained value and back. Encrypt hashes the
 * passphrase to a key, pads, draws a vector and puts it before the ciphertext; Decrypt splits the
 * vector off again and ends in TrimPadding. The block cipher and the random source are the
 * platform's, and a failure at any step is returned at once.
 */
#include "crypto/cipher.h"

#include <algorithm>

#include "crypto/sha256.h"

namespace korvex::crypto {
namespace {

Result<AesKey> KeyOf(std::string_view passphrase) {
  auto hash = Sha256::Create();
  if (!hash) return Fail(Error::Wrap("cannot make the key", hash.error()));
  if (auto ok = hash->Update(std::span<const char>(passphrase.data(), passphrase.size())); !ok) {
    return Fail(Error::Wrap("cannot make the key", ok.error()));
  }
  auto digest = hash->Finish();
  if (!digest) return Fail(Error::Wrap("cannot make the key", digest.error()));
  AesKey key{};
  std::copy(digest->begin(), digest->end(), key.begin());
  return key;
}

}  // namespace

Bytes AddPadding(std::span<const std::uint8_t> data, std::size_t blockSize) {
  // Ranges from 1 to blockSize and is never 0: with blocks of 4, three bytes gain one and four
  // bytes gain four. Data that already fits thus still ends in a count for TrimPadding to read.
  // blockSize must be 1 to 255, since n is stored in a byte.
  const std::size_t n = blockSize - data.size() % blockSize;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), n, static_cast<std::uint8_t>(n));
  return out;
}

Result<Bytes> TrimPadding(std::span<const std::uint8_t> data) {
  if (data.empty()) return Fail("invalid padding: no data");
  const std::size_t n = data.back();
  // Must precede data.last(n), which requires n to be within the size.
  if (n > data.size()) return Fail("invalid padding: count exceeds the data");
  // Checked whole: a wrong key or a corrupt value decrypts to noise, which
  // must not pass for an address.
  if (n == 0 || n > kAesBlockSize) return Fail("invalid padding: count " + std::to_string(n));
  const auto pad = data.last(n);
  if (!std::ranges::all_of(pad, [n](std::uint8_t b) { return b == n; })) {
    return Fail("invalid padding: its bytes differ from the count");
  }
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(n));
}

Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::string_view passphrase) {
  auto key = KeyOf(passphrase);
  if (!key) return Fail(key.error());
  const Bytes padded = AddPadding(plaintext, kAesBlockSize);
  AesIv iv{};
  if (auto ok = SecureRandom(iv); !ok) return Fail(ok.error());
  auto ciphertext = AesCbcEncrypt(*key, iv, padded);
  if (!ciphertext) return Fail(ciphertext.error());
  Bytes out(iv.begin(), iv.end());
  out.insert(out.end(), ciphertext->begin(), ciphertext->end());
  return out;
}

Result<Bytes> Decrypt(std::span<const std::uint8_t> data, std::string_view passphrase) {
  auto key = KeyOf(passphrase);
  if (!key) return Fail(key.error());
  // The first test also keeps the subtraction from wrapping. The least is 32 bytes, as even an
  // empty plaintext is padded to one block after the vector.
  if (data.size() < 2 * kAesBlockSize || (data.size() - kAesBlockSize) % kAesBlockSize != 0) {
    return Fail("ciphertext of " + std::to_string(data.size()) +
                " bytes: not an initialisation vector and whole blocks");
  }
  AesIv iv{};
  std::copy(data.begin(), data.begin() + kAesBlockSize, iv.begin());
  auto plaintext = AesCbcDecrypt(*key, iv, data.subspan(kAesBlockSize));
  if (!plaintext) return Fail(plaintext.error());
  // AES-CBC decrypts whole blocks under whichever key it is given, so a wrong passphrase can show
  // only here.
  return TrimPadding(*plaintext);
}

}  // namespace korvex::crypto
