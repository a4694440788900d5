#include "release_tool/keygen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ecdsa_p256_signing.h"
#include "support/digest.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"

namespace korvex::release_tool {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteWholeFile;

std::string Der(const std::string& base64) {
  auto bytes = crypto::Base64Decode(base64);
  EXPECT_TRUE(bytes) << base64;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(Keygen, WritesAPrivateKeyOnlyItsOwnerReadsAndGivesThePublicKeyTheBuildTakes) {
  TempDir dir;
  const std::string key_path = dir.Join("publisher.pem");
  auto public_key = Keygen(key_path);
  ASSERT_TRUE(public_key) << public_key.error().message();

  struct stat st{};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto pem = ReadSigningKey(key_path);
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(PublicKeyOf(key_path), *public_key);

  // What the updater's build takes: one Base64 DER SubjectPublicKeyInfo.
  const std::string der = Der(*public_key);
  ASSERT_TRUE(crypto::P256PublicKeyFromDer(der));
  const std::string release = "an agent binary";
  auto signature = crypto::SignP256Sha256(*pem, testing::Sha256Of(release));
  ASSERT_TRUE(signature);
  EXPECT_EQ(crypto::SignedByAnyOf(std::vector{der}, testing::Sha256Of(release), *signature), true);

  // And what openssl reads: its own signature with the key verifies
  // against the public key.
  ASSERT_TRUE(WriteWholeFile(dir.Join("release"), release));
  ASSERT_TRUE(WriteWholeFile(dir.Join("public.der"), der));
  const std::string d = dir.path() + "/";
  ASSERT_TRUE(testing::host::RunHostShell(
      "cd '" + d + "' && openssl pkey -pubin -inform DER -in public.der -out public.pem && "
      "openssl dgst -sha256 -sign publisher.pem -out release.sig release && "
      "openssl dgst -sha256 -verify public.pem -signature release.sig release >verified 2>&1; echo $? >>verified"));
  EXPECT_EQ(ReadWholeFile(dir.Join("verified")), "Verified OK\n0\n");
  // And ours verifies with openssl.
  ASSERT_TRUE(WriteWholeFile(dir.Join("ours.sig"), *signature));
  ASSERT_TRUE(testing::host::RunHostShell("cd '" + d +
                                          "' && openssl dgst -sha256 -verify public.pem -signature ours.sig release "
                                          ">ours 2>&1; echo $? >>ours"));
  EXPECT_EQ(ReadWholeFile(dir.Join("ours")), "Verified OK\n0\n");
}

TEST(Keygen, NeverWritesOverAFileNorThroughALink) {
  TempDir dir;
  const std::string existing = dir.Join("existing.pem");
  ASSERT_TRUE(WriteWholeFile(existing, "the old key"));
  auto refused = Keygen(existing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), existing + " exists already; it is never overwritten");
  EXPECT_EQ(ReadWholeFile(existing), "the old key");

  const std::string link = dir.Join("link.pem");
  ASSERT_EQ(::symlink(dir.Join("elsewhere.pem").c_str(), link.c_str()), 0);
  EXPECT_FALSE(Keygen(link));
  EXPECT_FALSE(ReadWholeFile(dir.Join("elsewhere.pem")));

  EXPECT_FALSE(Keygen(dir.Join("missing-folder/key.pem")));
}

TEST(Keygen, AKeyThatIsNotAUsableSigningKeyIsNamedInTheError) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.Join("garbage.pem"), "not a key"));
  const struct {
    std::string path;
    std::string error;
  } kCases[] = {
      {dir.Join("missing.pem"), "the signing key " + dir.Join("missing.pem") + " cannot be read: "},
      {dir.Join("garbage.pem"), "the signing key " + dir.Join("garbage.pem") + " is not usable: "},
  };
  for (const auto& c : kCases) {
    auto key = ReadSigningKey(c.path);
    ASSERT_FALSE(key) << c.path;
    EXPECT_TRUE(key.error().message().starts_with(c.error)) << key.error().message();
  }
}

}  // namespace
}  // namespace korvex::release_tool
