/*
 * Hashes with OpenSSL's digest functions, called through the table that LoadLibcrypto returns.
 * Create makes and initialises one context, Update feeds it piece by piece and Finish reads the
 * result; all three take any return but 1 as a failure.
 */
#include <memory>

#include "crypto/libcrypto_posix.h"
#include "crypto/sha256.h"

namespace korvex::crypto {

struct Sha256::Impl {
  struct ContextDeleter {
    // The deleter holds no state, so it asks for the table again; a context exists only after
    // Create obtained that table.
    void operator()(EVP_MD_CTX* owned) const { (*LoadLibcrypto())->md_ctx_free(owned); }
  };
  const Libcrypto* api = nullptr;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::Create() {
  auto api = LoadLibcrypto();
  if (!api) return Fail(api.error());
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  impl->context.reset(impl->api->md_ctx_new());
  if (!impl->context || impl->api->digest_init(impl->context.get(), impl->api->sha256(), nullptr) != 1) {
    return Fail("SHA-256 is not available");
  }
  return Sha256(std::move(impl));
}

Status Sha256::Update(std::span<const char> bytes) {
  if (impl_->api->digest_update(impl_->context.get(), bytes.data(), bytes.size()) != 1) {
    return Fail("SHA-256 update failed");
  }
  return {};
}

Result<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // The length written must be 32 as well, or the array would not hold a whole digest.
  if (impl_->api->digest_final(impl_->context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return Fail("SHA-256 final step failed");
  }
  return digest;
}

}  // namespace korvex::crypto
