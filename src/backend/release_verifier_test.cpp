#include "backend/release_verifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "support/digest.h"
#include "support/log_sink.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace korvex::backend {
namespace {

using korvex::testing::LogSink;
using korvex::testing::ReleaseSigner;
using korvex::testing::Sha256Hex;
using korvex::testing::TempDir;

constexpr char kUrl[] = "https://dl.example/ko-service.exe";
constexpr char kBinary[] = "MZ agent release";

crypto::FileDigest DigestOf(std::string_view bytes) {
  auto hash = crypto::Sha256::Create();
  EXPECT_TRUE(hash.has_value());
  EXPECT_TRUE(hash->Update(bytes));
  auto digest = hash->Finish();
  EXPECT_TRUE(digest.has_value());
  return {.size = bytes.size(), .digest = digest.value_or(crypto::Sha256Digest{})};
}

// The checks in their order on what was fetched: the signature is asked for
// only by a trust with keys, and only once the digest matched, so a release
// refused for its digest costs no further request.
TEST(ReleaseVerifier, ChecksInTurnAndAsksForTheSignatureOnlyWhenItCounts) {
  const ReleaseSigner publisher = ReleaseSigner::Stranger();
  const std::string signature_url = std::string(kUrl) + ".sig";
  const struct {
    const char* what;
    bool keys;
    std::string digest_file;
    std::optional<std::string> signature;  // none: the fetch fails
    int asked;
    std::string error;  // empty: accepted
  } kCases[] = {
      {"digest alone", false, Sha256Hex(kBinary), std::nullopt, 0, ""},
      {"digest alone, wrong", false, Sha256Hex("other"), std::nullopt, 0, "error with file integrity"},
      {"wrong digest with keys", true, Sha256Hex("other"), publisher.Sign(kBinary), 0, "error with file integrity"},
      {"unreadable digest with keys", true, "zz", publisher.Sign(kBinary), 0,
       "error with file integrity: invalid hexadecimal digit in digest: byte 0x7A 'z'"},
      {"signed by the publisher", true, Sha256Hex(kBinary), publisher.Sign(kBinary), 1, ""},
      {"signed by another key", true, Sha256Hex(kBinary), ReleaseSigner::Stranger().Sign(kBinary), 1,
       "error with file signature: " + signature_url + " is signed by none of the 1 publisher keys"},
      {"no signature to be had", true, Sha256Hex(kBinary), std::nullopt, 1,
       "error with file signature: error happened while downloading " + signature_url + ": not there"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(korvex::testing::WriteWholeFile(dir.Join("ko.exe.sha256"), c.digest_file));
    int asked = 0;
    const ReleaseEvidence evidence{
        .url = kUrl,
        .written = DigestOf(kBinary),
        .digest_file = dir.Join("ko.exe.sha256"),
        .staged_path = dir.Join("ko.exe.partial"),
        .signature = [&](const std::string& url) -> Result<std::string> {
          ++asked;
          EXPECT_EQ(url, signature_url);
          if (!c.signature) return Fail("not there");
          return *c.signature;
        },
    };
    const ReleaseVerifier verifier(
        {.signing_keys = c.keys ? std::vector<std::string>{publisher.PublicKeyDer()} : std::vector<std::string>{}});
    LogSink log;

    const auto verified = verifier.Verify(evidence);

    EXPECT_EQ(asked, c.asked);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().message();
      std::vector<std::string> expected = {"INFO Written Size: 16 Bytes / SHA256 Hash: " + Sha256Hex(kBinary)};
      if (c.keys) expected.push_back("INFO Signature checked: " + signature_url);
      EXPECT_EQ(log.Lines(), expected);
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvex::backend
