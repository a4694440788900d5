/*
 * Implements the signer over OpenSSL: a factory fills an Impl with an EVP_PKEY, and Sign and
 * PublicKeyDer work from that key. A factory that fails records a test failure and still returns a
 * signer, one with a null key, so the later calls check for null and return an empty string. The
 * Authenticode helpers hand the binary back unchanged.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/file_io.h"
#include "support/release_signing.h"

namespace korvex::testing {

struct ReleaseSigner::Impl {
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
};

ReleaseSigner::ReleaseSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReleaseSigner::~ReleaseSigner() = default;
ReleaseSigner::ReleaseSigner(ReleaseSigner&&) noexcept = default;
ReleaseSigner& ReleaseSigner::operator=(ReleaseSigner&&) noexcept = default;

ReleaseSigner ReleaseSigner::BuildKey() {
  auto impl = std::make_unique<Impl>();
  auto der = ReadWholeFile(BuildKeyPath(), 4096);
  if (!der) {
    ADD_FAILURE() << der.error().message();
    return ReleaseSigner(std::move(impl));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_AutoPrivateKey works out the key type from the DER and advances the pointer it is given,
  // hence the separate variable.
  impl->key.reset(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(der->size())));
  if (!impl->key) ADD_FAILURE() << BuildKeyPath() << " is not a private key";
  return ReleaseSigner(std::move(impl));
}

ReleaseSigner ReleaseSigner::Stranger() {
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) ADD_FAILURE() << "no P-256 key could be made";
  return ReleaseSigner(std::move(impl));
}

std::string ReleaseSigner::Sign(std::string_view bytes) const {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The first EVP_DigestSign has no output buffer and only reports the largest size the signature
  // can take.
  if (!impl_->key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, bytes.size()) != 1) {
    ADD_FAILURE() << "cannot sign";
    return {};
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data, bytes.size()) !=
      1) {
    ADD_FAILURE() << "cannot sign";
    return {};
  }
  // A DER signature varies in length with r and s, so the second call stores the real size and the
  // surplus bytes are cut here.
  signature.resize(size);
  return signature;
}

std::string ReleaseSigner::PublicKeyDer() const {
  // Starting from a null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is
  // released with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int size = impl_->key ? i2d_PUBKEY(impl_->key.get(), &der) : -1;
  if (size <= 0) {
    ADD_FAILURE() << "cannot encode the public key";
    return {};
  }
  std::string result(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return result;
}

// POSIX builds pin no Authenticode publisher.
std::string PublisherSigned(const std::string& binary) { return binary; }
bool PinsTestPublisher() { return false; }
std::string ImpostorSigned(const std::string& binary) {
  ADD_FAILURE() << "no Authenticode here";
  return binary;
}

}  // namespace korvex::testing
