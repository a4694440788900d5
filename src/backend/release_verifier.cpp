#include "backend/release_verifier.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/publisher_pin.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "release/utc_time.h"

namespace korvex::backend {
namespace {

// Hexadecimal digits, either case, into bytes. An invalid digit is reported
// before an odd count.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      std::string shown = c >= 0x20 && c < 0x7f ? " '" + std::string(1, text[i]) + "'" : "";
      char code[8];
      static constexpr char kHex[] = "0123456789ABCDEF";
      code[0] = kHex[c >> 4];
      code[1] = kHex[c & 0xf];
      code[2] = '\0';
      return Fail("invalid hexadecimal digit in digest: byte 0x" + std::string(code) + shown);
    }
  }
  if (text.size() % 2 != 0) return Fail("odd number of hexadecimal digits in digest");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1])));
  }
  return bytes;
}

}  // namespace

namespace {

constexpr std::string_view kStatementRefused = "error with the release statement";

std::unexpected<Error> RefuseStatement(std::string_view why) {
  return Fail(std::string(kStatementRefused) + ": " + std::string(why));
}

Result<crypto::Sha256Digest> DigestOf(std::string_view bytes) {
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(Error::Wrap(kStatementRefused, hash.error()));
  if (auto hashed = hash->Update(bytes); !hashed) return Fail(Error::Wrap(kStatementRefused, hashed.error()));
  auto digest = hash->Finish();
  if (!digest) return Fail(Error::Wrap(kStatementRefused, digest.error()));
  return digest;
}

// What the statement names, against what it must name.
std::string Mismatch(std::string_view what, std::string_view stated, std::string_view expected) {
  return "it names " + std::string(what) + " " + Quote(stated) + ", not " + Quote(expected);
}

}  // namespace

Result<std::optional<release::Statement>> ReleaseVerifier::AcceptStatement(std::string_view url,
                                                                           const OfferedRelease& offered,
                                                                           const SmallFetch& fetch) const {
  const std::vector<std::string>& keys = trust_.signing_keys;
  if (keys.empty()) return std::nullopt;
  const std::string statement_url = std::string(url) + std::string(release::kStatementSuffix);
  const std::string signature_url = std::string(url) + std::string(release::kStatementSignatureSuffix);
  auto fetched = [&](const std::string& at, std::size_t limit) -> Result<std::string> {
    auto bytes = fetch ? fetch(at, limit) : Result<std::string>(Fail("nothing fetches it"));
    if (!bytes) {
      return Fail(Error::Wrap(std::string(kStatementRefused) + ": error happened while downloading " + at,
                              bytes.error()));
    }
    return bytes;
  };
  // The statement, once its signature fits: nothing of an unsigned text is
  // read. A pair that does not fit is fetched once more, as a refresh
  // renames the new statement, then its signature, over the old ones
  // (release_tool/signed_statement.h): two fetches that straddle it read
  // the old statement and the new signature, and the next two the new pair.
  Result<std::string> bytes = std::string();
  for (int attempt = 1;; ++attempt) {
    bytes = fetched(statement_url, release::kMaxStatementBytes);
    if (!bytes) return Fail(bytes.error());
    auto signature = fetched(signature_url, kSignatureFileLimit);
    if (!signature) return Fail(signature.error());
    auto digest = DigestOf(*bytes);
    if (!digest) return Fail(digest.error());
    auto verified = crypto::SignedByAnyOf(keys, *digest, *signature);
    if (!verified) {
      return Fail(Error::Wrap(std::string(kStatementRefused) + ": " + signature_url, verified.error()));
    }
    if (*verified) break;
    if (attempt == 2) {
      return RefuseStatement(signature_url + " is signed by none of the " + std::to_string(keys.size()) +
                             " publisher keys");
    }
  }
  auto statement = release::DecodeStatement(*bytes);
  if (!statement) {
    return Fail(Error::Wrap(std::string(kStatementRefused) + ": " + statement_url, statement.error()));
  }
  if (statement->component != release::kAgentComponent) {
    return RefuseStatement(Mismatch("component", statement->component, release::kAgentComponent));
  }
  if (statement->version != offered.version) {
    return RefuseStatement(Mismatch("version", statement->version, offered.version));
  }
  if (statement->file != offered.file) return RefuseStatement(Mismatch("file", statement->file, offered.file));
  LogInfo("Release statement checked: " + statement_url + " (" + statement->component + " " + statement->version +
          ", " + std::to_string(statement->size) + " bytes)");
  return std::optional<release::Statement>(std::move(*statement));
}

Status ReleaseVerifier::Verify(const ReleaseEvidence& evidence) const {
  if (auto digest = CheckDigest(evidence); !digest) return digest;
  if (auto statement = CheckStatement(evidence); !statement) return statement;
  return CheckPublisher(evidence);
}

// Nothing when the digest file holds the SHA-256 of the binary as written;
// else "error with file integrity", with the reason when there is more to
// say than a mismatch.
Status ReleaseVerifier::CheckDigest(const ReleaseEvidence& evidence) const {
  constexpr std::string_view kIntegrity = "error with file integrity";
  auto expected = DecodeHex(TrimSpace(evidence.digest_text));
  if (!expected) return Fail(Error::Wrap(kIntegrity, expected.error()));
  const crypto::FileDigest& actual = evidence.written;
  LogInfo("Written Size: " + std::to_string(actual.size) + " Bytes / SHA256 Hash: " + crypto::LowerHex(actual.digest));
  if (expected->size() != actual.digest.size() ||
      !std::equal(expected->begin(), expected->end(), actual.digest.begin())) {
    return Fail(std::string(kIntegrity));
  }
  return {};
}

Status ReleaseVerifier::CheckStatement(const ReleaseEvidence& evidence) const {
  if (trust_.signing_keys.empty()) return {};
  if (!evidence.statement) return RefuseStatement("none was checked before the download");
  const release::Statement& statement = *evidence.statement;
  const crypto::FileDigest& actual = evidence.written;
  if (statement.size != actual.size) {
    return RefuseStatement("it states " + std::to_string(statement.size) + " bytes, not the " +
                           std::to_string(actual.size) + " received");
  }
  if (statement.sha256 != actual.digest) {
    return RefuseStatement("it states SHA-256 " + crypto::LowerHex(statement.sha256) + ", not " +
                           crypto::LowerHex(actual.digest) + " of the bytes received");
  }
  return {};
}

Status ReleaseVerifier::CheckPublisher(const ReleaseEvidence& evidence) const {
  if (trust_.publisher_root.empty()) return {};
  if (auto pinned = crypto::VerifyPublisher(evidence.staged_path, trust_.publisher_root); !pinned) {
    return Fail(Error::Wrap("error with the publisher's signature", pinned.error()));
  }
  LogInfo("Publisher checked: " + evidence.staged_path);
  return {};
}

Status CheckConfiguration(const release::Statement& statement, std::string_view config_name,
                          std::string_view config_bytes) {
  if (!statement.config) return {};
  const release::StatedConfig& stated = *statement.config;
  if (config_name != stated.name) {
    return RefuseStatement("it names the configuration file " + Quote(stated.name) + ", the metadata " +
                           (config_name.empty() ? std::string("no configuration file") : Quote(config_name)));
  }
  auto digest = DigestOf(config_bytes);
  if (!digest) return Fail(digest.error());
  if (*digest != stated.sha256) {
    return RefuseStatement("the configuration " + Quote(stated.name) +
                           " is not the one the publisher signed (SHA-256 " + crypto::LowerHex(*digest) + ", signed " +
                           crypto::LowerHex(stated.sha256) + ")");
  }
  return {};
}

std::string Freshness::StaleSinceText() const {
  return stale_since ? release::FormatUtcTime(*stale_since) : std::string();
}

Status Freshness::ToStatus() const {
  if (!stale_since) return {};
  return RefuseStatement("it expired at " + StaleSinceText());
}

Freshness CheckFreshness(const release::Statement& statement, std::chrono::system_clock::time_point now) {
  if (!statement.expires || now < *statement.expires) return {};
  return {.stale_since = statement.expires};
}

}  // namespace korvex::backend
