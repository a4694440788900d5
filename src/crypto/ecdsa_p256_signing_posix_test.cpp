#include "crypto/ecdsa_p256_signing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "crypto/ecdsa_p256.h"
#include "support/digest.h"
#include "support/release_signing.h"

namespace korvex::crypto {
namespace {

// A key made by libcrypto itself, written as PEM the way asked.
std::string PemOf(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  const int written =
      traditional
          ? PEM_write_bio_PrivateKey_traditional(bio, key, cipher, nullptr, 0, nullptr, const_cast<char*>("secret"))
          : PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, nullptr, 0, nullptr, const_cast<char*>("secret"));
  EXPECT_EQ(written, 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(EcdsaP256Signing, AMadeKeySignsWhatItsPublicHalfVerifies) {
  auto pair = GenerateP256KeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(pair->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pair->private_key_pem;
  auto again = P256PublicKeyOfPem(pair->private_key_pem);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, pair->public_key_der);

  const Sha256Digest digest = testing::Sha256Of("the release");
  auto signature = SignP256Sha256(pair->private_key_pem, digest);
  ASSERT_TRUE(signature) << signature.error().message();
  const std::vector<std::string> stranger = {testing::ReleaseSigner::Stranger().PublicKeyDer()};
  const std::vector<std::string> keys = {stranger[0], pair->public_key_der};
  EXPECT_EQ(SignedByAnyOf(keys, digest, *signature), true);
  EXPECT_EQ(SignedByAnyOf(stranger, digest, *signature), false);
  EXPECT_EQ(SignedByAnyOf(keys, testing::Sha256Of("another release"), *signature), false);

  auto other = GenerateP256KeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key_der, pair->public_key_der);
}

TEST(EcdsaP256Signing, ReadsBothPemFormsOfAP256KeyAndNothingElse) {
  // "EC PRIVATE KEY", as `openssl ecparam -genkey` writes it, and PKCS #8.
  for (const bool traditional : {true, false}) {
    const std::string pem = PemOf(EVP_EC_gen("P-256"), traditional);
    auto public_der = P256PublicKeyOfPem(pem);
    ASSERT_TRUE(public_der) << pem << public_der.error().message();
    const Sha256Digest digest = testing::Sha256Of("x");
    auto signature = SignP256Sha256(pem, digest);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(SignedByAnyOf(std::vector{*public_der}, digest, *signature), true);
  }
  const struct {
    const char* what;
    std::string pem;
  } kRefused[] = {
      {"P-384", PemOf(EVP_EC_gen("P-384"), false)},
      {"Ed25519", PemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), false)},
      {"RSA", PemOf(EVP_RSA_gen(1024), false)},
      {"an encrypted P-256 key", PemOf(EVP_EC_gen("P-256"), false, EVP_aes_128_cbc())},
      {"a public key", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n"},
      {"nothing", ""},
      {"not PEM", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg"},
  };
  for (const auto& c : kRefused) {
    EXPECT_FALSE(P256PublicKeyOfPem(c.pem)) << c.what;
    EXPECT_FALSE(SignP256Sha256(c.pem, testing::Sha256Of("x"))) << c.what;
  }
}

}  // namespace
}  // namespace korvex::crypto
