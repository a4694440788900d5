#include "backend/release_verifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/metadata.h"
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
    // statement could be had; a signature that fits no key, once more with
    // its statement.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], (std::pair{statement_url, release::kMaxStatementBytes}));
    if (c.bytes) {
      const bool again = c.error.find("is signed by none") != std::string::npos;
      ASSERT_EQ(asked.size(), again ? 4u : 2u);
      for (std::size_t i = 0; i < asked.size(); i += 2) {
        EXPECT_EQ(asked[i], (std::pair{statement_url, release::kMaxStatementBytes}));
        EXPECT_EQ(asked[i + 1], (std::pair{signature_url, kSignatureFileLimit}));
      }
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

// A refresh renames the new statement, then its signature: a host whose
// two fetches straddle it holds the old statement and the new signature,
// and the pair fetched again is whole.
TEST(ReleaseVerifier, APairThatDoesNotFitIsFetchedOnceMore) {
  const ReleaseSigner publisher = ReleaseSigner::Stranger();
  release::Statement old_statement{.component = "korvex-service",
                                   .version = "2.0.0",
                                   .file = "ko-service.exe",
                                   .size = std::string_view(kBinary).size(),
                                   .sha256 = korvex::testing::Sha256Of(kBinary)};
  release::Statement renewed = old_statement;
  renewed.expires = std::chrono::sys_days(std::chrono::year(2027) / 2 / 1);
  const std::string old_bytes = release::EncodeStatement(old_statement);
  const std::string new_bytes = release::EncodeStatement(renewed);
  const ReleaseVerifier verifier({.signing_keys = {publisher.PublicKeyDer()}});
  std::vector<std::string> asked;
  auto statement = verifier.AcceptStatement(
      kUrl, {.version = "2.0.0", .file = "ko-service.exe"},
      [&](const std::string& url, std::size_t) -> Result<std::string> {
        asked.push_back(url);
        if (url.ends_with(".sig")) return publisher.Sign(new_bytes);
        return asked.size() == 1 ? old_bytes : new_bytes;
      });
  ASSERT_TRUE(statement) << statement.error().message();
  ASSERT_TRUE(statement->has_value());
  EXPECT_EQ(**statement, renewed);
  EXPECT_EQ(asked.size(), 4u);
}

constexpr char kConfigName[] = "ko-service.json";

release::Statement NamingConfig(std::string_view bytes) {
  return {.component = "korvex-service",
          .version = "2.0.0",
          .file = "ko-service.exe",
          .config = release::StatedConfig{.name = kConfigName, .sha256 = korvex::testing::Sha256Of(bytes)}};
}

release::Statement NamingNone() {
  release::Statement statement = NamingConfig("");
  statement.config.reset();
  return statement;
}

// The configuration the hosts write must be the one the publisher signed,
// when the statement names one; a statement that names none leaves it to
// the backend.
TEST(ReleaseVerifier, TheConfigurationMustBeTheOnePublisherSignedWhenTheStatementNamesOne) {
  const std::string config = EncodeAgentConfig({.api_url = "https://agents.example/"});
  const struct {
    const char* what;
    release::Statement statement;
    std::string config_name;  // the metadata's
    std::string config_bytes;
    std::string error;  // empty: accepted
  } kCases[] = {
      {"the signed configuration", NamingConfig(config), kConfigName, config, ""},
      {"none named, no configuration", NamingNone(), "", "", ""},
      {"none named, any configuration", NamingNone(), "other.json", "{}", ""},
      {"another name", NamingConfig(config), "agent.json", config,
       "error with the release statement: it names the configuration file \"ko-service.json\", the metadata "
       "\"agent.json\""},
      {"the name in other letter case", NamingConfig(config), "KO-SERVICE.json", config,
       "error with the release statement: it names the configuration file \"ko-service.json\", the metadata "
       "\"KO-SERVICE.json\""},
      {"no name in the metadata", NamingConfig(config), "", config,
       "error with the release statement: it names the configuration file \"ko-service.json\", the metadata no "
       "configuration file"},
      {"another address", NamingConfig(config), kConfigName,
       EncodeAgentConfig({.api_url = "https://elsewhere.example/"}),
       "error with the release statement: the configuration \"ko-service.json\" is not the one the publisher signed "
       "(SHA-256 " + Sha256Hex(EncodeAgentConfig({.api_url = "https://elsewhere.example/"})) + ", signed " +
           Sha256Hex(config) + ")"},
      {"the same with a line end", NamingConfig(config), kConfigName, config + "\n",
       "error with the release statement: the configuration \"ko-service.json\" is not the one the publisher signed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Status checked = CheckConfiguration(c.statement, c.config_name, c.config_bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().message().starts_with(c.error)) << checked.error().message();
    }
  }
}

// Stale from the stated instant on; never without one.
TEST(ReleaseVerifier, AStatementIsStaleFromItsExpiryOn) {
  using namespace std::chrono_literals;
  const std::chrono::sys_seconds expires = std::chrono::sys_days(std::chrono::year(2027) / 2 / 1);
  const struct {
    const char* what;
    std::optional<std::chrono::sys_seconds> expires;
    std::chrono::system_clock::time_point now;
    bool stale;
  } kCases[] = {
      {"no expiry, long after", std::nullopt, expires + 24h * 365 * 100, false},
      {"a second before", expires, expires - 1s, false},
      {"a microsecond before", expires, expires - 1us, false},
      {"at the instant", expires, expires, true},
      {"a day after", expires, expires + 24h, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    release::Statement statement = NamingNone();
    statement.expires = c.expires;
    const Freshness freshness = CheckFreshness(statement, c.now);
    EXPECT_EQ(freshness.stale(), c.stale);
    if (!c.stale) {
      EXPECT_EQ(freshness.stale_since, std::nullopt);
      EXPECT_EQ(freshness.StaleSinceText(), "");
      EXPECT_TRUE(freshness.ToStatus().has_value());
      continue;
    }
    EXPECT_EQ(freshness.stale_since, expires);
    EXPECT_EQ(freshness.StaleSinceText(), "2027-02-01T00:00:00Z");
    const Status status = freshness.ToStatus();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "error with the release statement: it expired at 2027-02-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace korvex::backend
