// Encryption of the stored proxy setting: a fresh 16-byte initialisation
// vector followed by AES-256-CBC of the PKCS#7-padded plaintext, the key
// being SHA-256 of the passphrase. CNG on Windows, OpenSSL's libcrypto on
// Linux.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kAesBlockSize = 16;
using AesKey = std::array<std::uint8_t, 32>;
using AesIv = std::array<std::uint8_t, kAesBlockSize>;

// The vector followed by the ciphertext: 16 + 16 * (size / 16 + 1) bytes.
[[nodiscard]] Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::string_view passphrase);
// The plaintext of what Encrypt gave. Data shorter than 32 bytes, not a
// whole number of blocks, or whose padding is not TrimPadding's is an error.
[[nodiscard]] Result<Bytes> Decrypt(std::span<const std::uint8_t> data, std::string_view passphrase);

// data followed by n bytes of value n, n = blockSize - size % blockSize.
[[nodiscard]] Bytes AddPadding(std::span<const std::uint8_t> data, std::size_t blockSize);
// data without as many closing bytes as its last byte says; an error unless
// that count is 1 to 16, no more than the size, and every one of those bytes
// equals it.
[[nodiscard]] Result<Bytes> TrimPadding(std::span<const std::uint8_t> data);

// The platform's halves (crypto_windows.cpp, crypto_posix.cpp). The data is
// a whole number of blocks; no padding is added or removed.
[[nodiscard]] Result<Bytes> AesCbcEncrypt(const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data);
[[nodiscard]] Result<Bytes> AesCbcDecrypt(const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data);
// Fills out from the system's cryptographically secure random source.
[[nodiscard]] Status SecureRandom(std::span<std::uint8_t> out);

}  // namespace korvex::crypto
