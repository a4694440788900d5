#include <windows.h>
#include <bcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/sha256.h"
#include "support/authenticode_signing_windows.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

// An ECPrivateKey of P-256 as openssl writes it in DER: version 1, the
// 32-byte secret at offset 7, the curve, then the point 04 X Y at offset 56.
constexpr std::size_t kDerSize = 121;
constexpr std::size_t kSecretAt = 7;
// One past the 04 marker at offset 56, so it addresses X directly; X and Y fill bytes 57 to 120,
// which ends exactly at kDerSize.
constexpr std::size_t kPointAt = 57;

}  // namespace

struct ReleaseSigner::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  // Destroys the key before closing the provider it belongs to, and skips a handle that a failed
  // factory never filled.
  ~Impl() {
    if (key != nullptr) BCryptDestroyKey(key);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

ReleaseSigner::ReleaseSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReleaseSigner::~ReleaseSigner() = default;
ReleaseSigner::ReleaseSigner(ReleaseSigner&&) noexcept = default;
ReleaseSigner& ReleaseSigner::operator=(ReleaseSigner&&) noexcept = default;

ReleaseSigner ReleaseSigner::BuildKey() {
  auto impl = std::make_unique<Impl>();
  if (BCryptOpenAlgorithmProvider(&impl->algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) {
    ADD_FAILURE() << "no ECDSA P-256 provider";
    return ReleaseSigner(std::move(impl));
  }
  auto der = korvex::ReadWholeFile(BuildKeyPath(), 4096);
  // The fixed offsets hold only for this exact layout, so the length and the uncompressed-point
  // marker are checked before any byte is copied.
  if (!der || der->size() != kDerSize || (*der)[kPointAt - 1] != '\x04') {
    ADD_FAILURE() << BuildKeyPath() << " is not a P-256 private key in DER";
    return ReleaseSigner(std::move(impl));
  }
  // BCRYPT_ECCPRIVATE_BLOB: the header, X, Y, then the secret.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  const BCRYPT_ECCKEY_BLOB header{.dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC, .cbKey = 32};
  std::memcpy(blob.data(), &header, sizeof header);
  // X and Y are adjacent both in the file and in the blob, so one copy of 64 bytes moves the pair;
  // the secret, first in the file, comes last here.
  std::memcpy(blob.data() + sizeof header, der->data() + kPointAt, 64);
  std::memcpy(blob.data() + sizeof header + 64, der->data() + kSecretAt, 32);
  if (BCryptImportKeyPair(impl->algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &impl->key, blob.data(),
                          static_cast<ULONG>(blob.size()), 0) != 0) {
    ADD_FAILURE() << "cannot import " << BuildKeyPath();
  }
  return ReleaseSigner(std::move(impl));
}

ReleaseSigner ReleaseSigner::Stranger() {
  auto impl = std::make_unique<Impl>();
  // A generated key cannot be used until it is finalized, and the chain stops at the first step
  // that fails.
  if (BCryptOpenAlgorithmProvider(&impl->algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptGenerateKeyPair(impl->algorithm, &impl->key, 256, 0) != 0 || BCryptFinalizeKeyPair(impl->key, 0) != 0) {
    ADD_FAILURE() << "no P-256 key could be made";
  }
  return ReleaseSigner(std::move(impl));
}

std::string ReleaseSigner::Sign(std::string_view bytes) const {
  auto hash = crypto::Sha256::Create();
  if (!hash || !hash->Update(bytes)) {
    ADD_FAILURE() << "SHA-256 is not available";
    return {};
  }
  auto digest = hash->Finish();
  UCHAR raw[64];
  ULONG size = 0;
  // CNG signs a finished digest, not the message, and returns r and s as 32 bytes each, 64 in all,
  // without any DER.
  if (!digest || impl_->key == nullptr ||
      BCryptSignHash(impl_->key, nullptr, digest->data(), 32, raw, sizeof raw, &size, 0) != 0 || size != 64) {
    ADD_FAILURE() << "cannot sign";
    return {};
  }
  return DerSignature(std::string_view(reinterpret_cast<const char*>(raw), size));
}

std::string ReleaseSigner::PublicKeyDer() const {
  UCHAR blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  ULONG size = 0;
  if (impl_->key == nullptr ||
      BCryptExportKey(impl_->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &size, 0) != 0 ||
      size != sizeof blob) {
    ADD_FAILURE() << "cannot export the public key";
    return {};
  }
  crypto::P256PublicKey point{};
  std::memcpy(point.data(), blob + sizeof(BCRYPT_ECCKEY_BLOB), point.size());
  return crypto::P256PublicKeyToDer(point);
}

bool PinsTestPublisher() { return CanSignForTest(); }

std::string ImpostorSigned(const std::string& binary) {
  TempDir dir;
  const std::string in = dir.Join("release.exe");
  const std::string out = dir.Join("signed.exe");
  if (auto written = WriteWholeFile(in, binary); !written) {
    ADD_FAILURE() << written.message();
    return binary;
  }
  if (auto signed_ok = SignForTest(in, out, TestSigner::kImpostor); !signed_ok) {
    ADD_FAILURE() << signed_ok.error().message();
    return binary;
  }
  // Read while dir is still in scope, since its destructor removes the file; if the read fails the
  // unsigned binary is returned.
  return korvex::ReadWholeFile(out, 1 << 30).value_or(binary);
}

std::string PublisherSigned(const std::string& binary) {
  if (!CanSignForTest()) return binary;
  const std::string cache = JoinPath({SplitPath(BinaryPath("fake_agent")).first, "test-trust", "signed"});
  if (auto made = MakeDirectories(cache); !made) {
    ADD_FAILURE() << made.error().message();
    return binary;
  }
  // Bytes signed here before are left as they are.
  const std::string digest = Sha256Hex(binary);
  if (StatPath(JoinPath({cache, digest + ".signed"})).value_or(FileStat{}).exists) return binary;
  const std::string signed_path = JoinPath({cache, digest + ".exe"});
  if (auto cached = korvex::ReadWholeFile(signed_path, 1 << 30)) return *cached;
  // Test processes sign side by side, each in a Wine prefix of its own,
  // where process numbers repeat: each signs in a directory of its own and
  // puts the result into the cache by a rename, never seen half written.
  TempDir dir;
  const std::string unsigned_path = dir.Join("release.exe");
  const std::string signed_here = dir.Join("signed.exe");
  if (auto written = WriteWholeFile(unsigned_path, binary); !written) {
    ADD_FAILURE() << written.message();
    return binary;
  }
  if (auto signed_ok = SignForTest(unsigned_path, signed_here, TestSigner::kPublisher); !signed_ok) {
    ADD_FAILURE() << signed_ok.error().message();
    return binary;
  }
  auto result = korvex::ReadWholeFile(signed_here, 1 << 30);
  if (!result) {
    ADD_FAILURE() << "cannot read " << signed_here;
    return binary;
  }
  const std::string staged = signed_path + "." + SplitPath(dir.path()).second + ".new";
  if (WriteWholeFile(staged, *result)) {
    Ignore(RenameReplacing(staged, signed_path), "another test process may have cached the same bytes just now");
  }
  (void)RemoveFile(staged);
  (void)WriteWholeFile(JoinPath({cache, Sha256Hex(*result) + ".signed"}), "");
  return *result;
}

}  // namespace korvex::testing
