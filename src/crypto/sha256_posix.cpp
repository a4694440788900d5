#include <openssl/evp.h>

#include <memory>

#include "crypto/sha256.h"

namespace korvex::crypto {

struct Sha256::Impl {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* owned) const { EVP_MD_CTX_free(owned); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::Create() {
  auto impl = std::make_unique<Impl>();
  impl->context.reset(EVP_MD_CTX_new());
  if (!impl->context || EVP_DigestInit_ex(impl->context.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("SHA-256 is not available");
  }
  return Sha256(std::move(impl));
}

Status Sha256::Update(std::span<const char> bytes) {
  if (EVP_DigestUpdate(impl_->context.get(), bytes.data(), bytes.size()) != 1) return Fail("SHA-256 update failed");
  return {};
}

Result<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return Fail("SHA-256 final step failed");
  }
  return digest;
}

}  // namespace korvex::crypto
