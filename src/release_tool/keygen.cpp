#include "release_tool/keygen.h"

#include <span>

#include "base/file_io.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_p256_signing.h"
#include "release_tool/private_file.h"

namespace korvex::release_tool {
namespace {

// A P-256 key in PEM is about 250 bytes.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;

std::string Base64Of(const std::string& der) {
  return crypto::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
}

}  // namespace

Result<std::string> Keygen(const std::string& private_key_path) {
  auto pair = crypto::GenerateP256KeyPair();
  if (!pair) return Fail(pair.error());
  if (auto written = CreatePrivateFile(private_key_path, pair->private_key_pem); !written) {
    return Fail(written.error());
  }
  return Base64Of(pair->public_key_der);
}

Result<std::string> ReadSigningKey(const std::string& private_key_path) {
  auto pem = ReadWholeFile(private_key_path, kMaxKeyBytes);
  if (!pem) return Fail(Error::Wrap("the signing key " + private_key_path + " cannot be read", pem.error()));
  if (auto key = crypto::P256PublicKeyOfPem(*pem); !key) {
    return Fail(Error::Wrap("the signing key " + private_key_path + " is not usable", key.error()));
  }
  return std::move(*pem);
}

Result<std::string> PublicKeyOf(const std::string& private_key_path) {
  auto pem = ReadSigningKey(private_key_path);
  if (!pem) return Fail(pem.error());
  auto der = crypto::P256PublicKeyOfPem(*pem);
  if (!der) return Fail(der.error());
  return Base64Of(*der);
}

}  // namespace korvex::release_tool
