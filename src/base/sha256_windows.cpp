/*
 * Computes SHA-256 through Windows CNG: New opens the provider and creates a hash object on it,
 * Update feeds it bytes over one or more calls, and Finish takes the digest. A negative status
 * from these calls becomes an Error that names the call. Both handles live in Impl, so they close
 * with the object or on an early return from New.
 */
#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <vector>

#include "base/sha256.h"
#include "base/unique_handle.h"

namespace korvex {
namespace {

struct AlgorithmTraits {
  static BCRYPT_ALG_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_ALG_HANDLE handle) { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashTraits {
  static BCRYPT_HASH_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_HASH_HANDLE handle) { BCryptDestroyHash(handle); }
};

Error CngError(const char* what, NTSTATUS status) {
  return Error(std::string(what) + " failed with status 0x" + [&] {
    char text[9];
    static constexpr char kHex[] = "0123456789abcdef";
    auto value = static_cast<unsigned long>(status);
    // Takes the low nibble each round and fills from the right: for 0xc0000008, text[7] becomes
    // '8' and text[0] becomes 'c'.
    for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kHex[value & 0xf];
    text[8] = '\0';
    return std::string(text);
  }());
}

}  // namespace

struct Sha256::Impl {
  UniqueHandle<BCRYPT_ALG_HANDLE, AlgorithmTraits> algorithm;
  UniqueHandle<BCRYPT_HASH_HANDLE, HashTraits> hash;  // declared last: destroyed before its provider
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted below Impl's definition, because unique_ptr needs the complete type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::New() {
  auto impl = std::make_unique<Impl>();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0); status < 0) {
    return Fail(CngError("BCryptOpenAlgorithmProvider(SHA256)", status));
  }
  // Owned from here on, so a failing BCryptCreateHash still closes the provider when impl goes.
  impl->algorithm.reset(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0); status < 0) {
    return Fail(CngError("BCryptCreateHash", status));
  }
  impl->hash.reset(hash);
  return Sha256(std::move(impl));
}

Status Sha256::Update(std::span<const char> bytes) {
  // BCryptHashData takes a ULONG length: feed very large spans in parts.
  constexpr std::size_t kPart = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t part = bytes.size() < kPart ? bytes.size() : kPart;
    // The parameter is a pointer to non-const, but BCryptHashData only reads the input.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (NTSTATUS status = BCryptHashData(impl_->hash.get(), data, static_cast<ULONG>(part), 0); status < 0) {
      return Fail(CngError("BCryptHashData", status));
    }
    bytes = bytes.subspan(part);
  }
  return {};
}

Result<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  // The length passed must be exactly the algorithm's digest length, 32 bytes for SHA-256. The
  // hash object was created without the reusable flag, so it takes no more data after this call.
  if (NTSTATUS status = BCryptFinishHash(impl_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
      status < 0) {
    return Fail(CngError("BCryptFinishHash", status));
  }
  return digest;
}

}  // namespace korvex
