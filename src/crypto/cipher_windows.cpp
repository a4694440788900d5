/*
 * Runs AES-256-CBC and draws random bytes through CNG, reached by the function table that LoadCng
 * gives. Both cipher directions share Run, which opens the provider, sets the chaining mode, makes
 * the key and then makes one call over the whole data. Nothing is kept between calls, and a failed
 * CNG call is reported with its name and status.
 */
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "crypto/cipher.h"
#include "crypto/cng_windows.h"

namespace korvex::crypto {
namespace {

using UniqueAlgorithm = UniqueCngAlgorithm;
using UniqueKey = UniqueCngKey;

Result<Bytes> Run(bool encrypt, const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> data) {
  if (data.size() % kAesBlockSize != 0) return Fail("AES-CBC data is not a whole number of blocks");
  if (data.size() > 0x7fffffffu) return Fail("AES-CBC data too large");
  auto loaded = LoadCng();
  if (!loaded) return Fail(loaded.error());
  const Cng& cng = **loaded;
  // Declared before the key handle, so that the key is destroyed first and the provider closed
  // after it.
  UniqueAlgorithm algorithm;
  // An NTSTATUS is a failure when negative; other values count as success here and below.
  if (NTSTATUS status = cng.OpenAlgorithmProvider(algorithm.put(), BCRYPT_AES_ALGORITHM, nullptr, 0); status < 0) {
    return Fail(CngError("BCryptOpenAlgorithmProvider(AES)", status));
  }
  auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC));
  // Set before the key is made, because a key takes its chaining mode from the provider at that
  // moment. The size is in bytes and includes the terminating null.
  if (NTSTATUS status = cng.SetProperty(algorithm.get(), BCRYPT_CHAINING_MODE, mode,
                                        static_cast<ULONG>(sizeof(BCRYPT_CHAIN_MODE_CBC)), 0);
      status < 0) {
    return Fail(CngError("BCryptSetProperty(CBC)", status));
  }
  UniqueKey handle;
  AesKey secret = key;  // CNG takes a non-const buffer
  if (NTSTATUS status = cng.GenerateSymmetricKey(algorithm.get(), handle.put(), nullptr, 0, secret.data(),
                                                 static_cast<ULONG>(secret.size()), 0);
      status < 0) {
    return Fail(CngError("BCryptGenerateSymmetricKey", status));
  }
  AesIv vector = iv;  // CNG updates the vector in place
  // Copied because CNG takes a non-const input pointer, while the caller's data is const.
  Bytes input(data.begin(), data.end());
  // As large as the input: the flags are 0, so CNG adds no padding block.
  Bytes out(data.size());
  ULONG written = 0;
  const NTSTATUS status =
      encrypt ? cng.Encrypt(handle.get(), input.data(), static_cast<ULONG>(input.size()), nullptr, vector.data(),
                            static_cast<ULONG>(vector.size()), out.data(), static_cast<ULONG>(out.size()), &written,
                            0)
              : cng.Decrypt(handle.get(), input.data(), static_cast<ULONG>(input.size()), nullptr, vector.data(),
                            static_cast<ULONG>(vector.size()), out.data(), static_cast<ULONG>(out.size()), &written,
                            0);
  // Done before the status is looked at, so the key copy is wiped whether the cipher call
  // succeeded or failed.
  SecureZeroMemory(secret.data(), secret.size());
  if (status < 0) return Fail(CngError(encrypt ? "BCryptEncrypt" : "BCryptDecrypt", status));
  out.resize(written);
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
  // BCryptGenRandom fills all or fails.
  if (out.size() > 0xffffffffu) return Fail("random request too large");
  auto loaded = LoadCng();
  if (!loaded) return Fail(loaded.error());
  const Cng& cng = **loaded;
  // The null algorithm handle is allowed only together with the system-preferred flag.
  if (NTSTATUS status = cng.GenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      status < 0) {
    return Fail(CngError("BCryptGenRandom", status));
  }
  return {};
}

}  // namespace korvex::crypto
