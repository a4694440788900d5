#include "backend/release_verifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "release/statement.h"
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
  return {.size = bytes.size(), .digest = testing::Sha256Of(bytes)};
}

// Without keys the digest alone decides, and nothing more is fetched.
TEST(ReleaseVerifier, WithoutKeysTheDigestAloneDecides) {
  const ReleaseVerifier verifier;
  int asked = 0;
  auto statement = verifier.AcceptStatement(kUrl, {.version = "2.0.0", .file = "ko-service.exe"},
                                            [&](const std::string&, std::size_t) -> Result<std::string> {
                                              ++asked;
                                              return Fail("not asked");
                                            });
  ASSERT_TRUE(statement.has_value());
  EXPECT_FALSE(statement->has_value());
  EXPECT_EQ(asked, 0);
  for (const auto& [digest_file, accepted] : {std::pair{Sha256Hex(kBinary), true}, {Sha256Hex("other"), false}}) {
    LogSink log;
    const auto verified =
        verifier.Verify({.url = kUrl, .written = DigestOf(kBinary), .digest_text = digest_file, .statement = {}});
    EXPECT_EQ(verified.has_value(), accepted);
    if (!accepted) EXPECT_EQ(verified.error().message(), "error with file integrity");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO Written Size: 16 Bytes / SHA256 Hash: " + Sha256Hex(kBinary)});
  }
}

// With keys the statement is accepted before the binary is fetched, only
// when a key signed its exact bytes and it names the agent, the offered
// version and the offered file; the bytes received must then have its size
// and SHA-256.
TEST(ReleaseVerifier, WithKeysTheSignedStatementMustDescribeTheOfferedRelease) {
  const ReleaseSigner publisher = ReleaseSigner::Stranger();
  const std::string statement_url = std::string(kUrl) + ".release.json";
  const std::string signature_url = std::string(kUrl) + ".release.json.sig";
  const release::Statement good{.component = "korvex-service",
                                .version = "2.0.0",
                                .file = "ko-service.exe",
                                .size = std::string_view(kBinary).size(),
                                .sha256 = korvex::testing::Sha256Of(kBinary)};
  auto with = [&](auto change) {
    release::Statement statement = good;
    change(statement);
    return release::EncodeStatement(statement);
  };
  const std::string good_bytes = release::EncodeStatement(good);
  const struct {
    const char* what;
    std::optional<std::string> bytes;      // none: the fetch fails
    std::optional<std::string> signature;  // none: the fetch fails; empty: the publisher's over the bytes
    std::string error;                     // empty: accepted
  } kCases[] = {
      {"the publisher's statement", good_bytes, "", ""},
      {"with members of the publisher's own", R"({"component":"korvex-service","version":"2.0.0",)"
                                              R"("file":"ko-service.exe","size":16,"sha256":")" +
                                                  Sha256Hex(kBinary) + R"(","channel":"stable"})",
       "", ""},
      {"no statement", std::nullopt, "",
       "error with the release statement: error happened while downloading " + statement_url + ": not there"},
      {"no signature", good_bytes, std::nullopt,
       "error with the release statement: error happened while downloading " + signature_url + ": not there"},
      {"signed by another key", good_bytes, ReleaseSigner::Stranger().Sign(good_bytes),
       "error with the release statement: " + signature_url + " is signed by none of the 1 publisher keys"},
      {"signature of other bytes", good_bytes + " ", publisher.Sign(good_bytes),
       "error with the release statement: " + signature_url + " is signed by none of the 1 publisher keys"},
      {"signed, but no statement", "{}", "",
       "error with the release statement: " + statement_url + ": "},
      {"another component", with([](auto& s) { s.component = "korvex-agent"; }), "",
       "error with the release statement: it names component \"korvex-agent\", not \"korvex-service\""},
      {"another version", with([](auto& s) { s.version = "1.0.0"; }), "",
       "error with the release statement: it names version \"1.0.0\", not \"2.0.0\""},
      {"a build of the version", with([](auto& s) { s.version = "2.0.0+7"; }), "",
       "error with the release statement: it names version \"2.0.0+7\", not \"2.0.0\""},
      {"another file", with([](auto& s) { s.file = "ko-service-x64.exe"; }), "",
       "error with the release statement: it names file \"ko-service-x64.exe\", not \"ko-service.exe\""},
      {"another size", with([](auto& s) { s.size = 17; }), "",
       "error with the release statement: it states 17 bytes, not the 16 received"},
      {"another digest", with([](auto& s) { s.sha256 = korvex::testing::Sha256Of("other"); }), "",
       "error with the release statement: it states SHA-256 " + Sha256Hex("other") + ", not " + Sha256Hex(kBinary) +
           " of the bytes received"},
  };
  const ReleaseVerifier verifier({.signing_keys = {publisher.PublicKeyDer()}});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::size_t>> asked;
    LogSink log;
    auto statement = verifier.AcceptStatement(
        kUrl, {.version = "2.0.0", .file = "ko-service.exe"},
        [&](const std::string& url, std::size_t limit) -> Result<std::string> {
          asked.emplace_back(url, limit);
          const auto& answer = url == statement_url ? c.bytes : c.signature;
          if (!answer) return Fail("not there");
          if (url == signature_url && answer->empty()) return publisher.Sign(c.bytes.value_or(""));
          return *answer;
        });
    Status verified = statement ? Status{} : Status(Fail(statement.error()));
    if (statement) {
      verified = verifier.Verify({.url = kUrl,
                                  .written = DigestOf(kBinary),
                                  .digest_text = Sha256Hex(kBinary),
                                  .statement = *statement});
    }
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().message();
      EXPECT_EQ(log.Lines(),
                (std::vector<std::string>{"INFO Release statement checked: " + statement_url +
                                              " (korvex-service 2.0.0, 16 bytes)",
                                          "INFO Written Size: 16 Bytes / SHA256 Hash: " + Sha256Hex(kBinary)}));
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_TRUE(verified.error().message().starts_with(c.error)) << verified.error().message();
    }
    // The statement is capped, and its signature is asked for only when the
    // statement could be had.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], (std::pair{statement_url, release::kMaxStatementBytes}));
    if (c.bytes) {
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[1], (std::pair{signature_url, kSignatureFileLimit}));
    }
  }
}

// A statement that was never accepted is no statement: a verifier with keys
// refuses evidence without one.
TEST(ReleaseVerifier, WithKeysEvidenceWithoutAStatementIsRefused) {
  const ReleaseVerifier verifier({.signing_keys = {ReleaseSigner::Stranger().PublicKeyDer()}});
  const auto verified = verifier.Verify(
      {.url = kUrl, .written = DigestOf(kBinary), .digest_text = Sha256Hex(kBinary), .statement = {}});
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().message(),
            "error with the release statement: none was checked before the download");
}

}  // namespace
}  // namespace korvex::backend
