/*
 * Verifies one signature over a SHA-256 digest with Windows CNG, called through the table from
 * LoadCng. The provider is opened, the key is packed into CNG's blob layout and imported, and the
 * verification status is sorted into true, false or an error. False is kept for a signature that
 * does not match; a failed load, open or import is an error.
 */
#include <cstring>
#include <vector>

#include "crypto/cng_windows.h"
#include "crypto/ecdsa_p256.h"

namespace korvex::crypto {

Result<bool> VerifyP256Sha256(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
  auto cng = LoadCng();
  if (!cng) return Fail(cng.error());
  const Cng& api = **cng;

  UniqueCngAlgorithm algorithm;
  if (NTSTATUS status = api.OpenAlgorithmProvider(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
      !BCRYPT_SUCCESS(status)) {
    return Fail(CngError("opening ECDSA P-256", status));
  }
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.size());
  // cbKey is the size of one coordinate, not of both: 8 bytes of header and 2 * 32 of key make a
  // 72-byte blob.
  const BCRYPT_ECCKEY_BLOB header{.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC, .cbKey = 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.data(), key.size());
  // Declared after the algorithm, so the key handle is released before the provider it was
  // imported through.
  UniqueCngKey public_key;
  if (NTSTATUS status = api.ImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, public_key.put(),
                                          blob.data(), static_cast<ULONG>(blob.size()), 0);
      !BCRYPT_SUCCESS(status)) {
    return Fail(CngError("importing the publisher key", status));
  }
  // CNG's own constness is wrong: it reads both buffers only.
  Sha256Digest hash = digest;
  P256Signature raw = signature;
  // ECDSA has no padding, hence the null padding info. CNG takes r and s as plain fixed-width
  // bytes, not as DER.
  const NTSTATUS status = api.VerifySignature(public_key.get(), nullptr, hash.data(), static_cast<ULONG>(hash.size()),
                                              raw.data(), static_cast<ULONG>(raw.size()), 0);
  if (BCRYPT_SUCCESS(status)) return true;
  // An r or s out of range is a bad signature too.
  if (status == static_cast<NTSTATUS>(0xC000A000L) /* STATUS_INVALID_SIGNATURE */ ||
      status == static_cast<NTSTATUS>(0xC000000DL) /* STATUS_INVALID_PARAMETER */) {
    return false;
  }
  return Fail(CngError("checking the signature", status));
}

}  // namespace korvex::crypto
