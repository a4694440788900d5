/*
 * Hashes with CNG, called through the table that LoadCng returns. Create opens a SHA-256 provider
 * and a hash on it, Update feeds that hash and Finish reads the digest out; a negative NTSTATUS
 * from any call becomes an error.
 */
#include <windows.h>
#include <bcrypt.h>

#include <memory>

#include "crypto/sha256.h"
#include "crypto/cng_windows.h"

namespace korvex::crypto {

struct Sha256::Impl {
  UniqueCngAlgorithm algorithm;
  UniqueCngHash hash;  // declared last: destroyed before its provider
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::Create() {
  auto loaded = LoadCng();
  if (!loaded) return Fail(loaded.error());
  const Cng& cng = **loaded;
  auto impl = std::make_unique<Impl>();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (NTSTATUS status = cng.OpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0); status < 0) {
    return Fail(CngError("BCryptOpenAlgorithmProvider(SHA256)", status));
  }
  // Owned before the hash is created, so the failure return below still closes the provider.
  impl->algorithm.reset(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no buffer given for the hash object, CNG allocates and frees that memory itself.
  if (NTSTATUS status = cng.CreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0); status < 0) {
    return Fail(CngError("BCryptCreateHash", status));
  }
  impl->hash.reset(hash);
  return Sha256(std::move(impl));
}

Status Sha256::Update(std::span<const char> bytes) {
  // BCryptHashData takes a ULONG length: feed very large spans in parts.
  constexpr std::size_t kPart = 1u << 30;
  const Cng& cng = **LoadCng();  // loaded by Create
  // An empty span makes no call and succeeds. 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB, each
  // within a ULONG.
  while (!bytes.empty()) {
    const std::size_t part = bytes.size() < kPart ? bytes.size() : kPart;
    // The API's parameter is not const, though the input is only read.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (NTSTATUS status = cng.HashData(impl_->hash.get(), data, static_cast<ULONG>(part), 0); status < 0) {
      return Fail(CngError("BCryptHashData", status));
    }
    bytes = bytes.subspan(part);
  }
  return {};
}

Result<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  const Cng& cng = **LoadCng();  // loaded by Create
  if (NTSTATUS status = cng.FinishHash(impl_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
      status < 0) {
    return Fail(CngError("BCryptFinishHash", status));
  }
  return digest;
}

}  // namespace korvex::crypto
