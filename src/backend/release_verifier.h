// Whether a fetched agent release may be installed: its digest file, the
// publisher's signed release statement and, on Windows, the pinned
// Authenticode publisher; and what an accepted statement says beyond the
// binary: the agent's configuration and when it goes stale. It judges what
// was fetched and fetches nothing itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/file_digest.h"
#include "release/statement.h"

namespace korvex::backend {

// A digest file holds 64 digits; anything near this size is not one.
inline constexpr std::size_t kDigestFileLimit = 64 * 1024;
// A DER P-256 signature takes at most 72 bytes.
inline constexpr std::size_t kSignatureFileLimit = 4 * 1024;

// What an agent binary must carry beyond its digest, which comes from the
// same place as the binary and so proves nothing about who made it.
struct ReleaseTrust {
  // ECDSA P-256 keys as DER SubjectPublicKeyInfo. When there are any, the
  // binary at URL must come with its release statement at URL +
  // release::kStatementSuffix, signed by one of them (several allow a key's
  // rotation) at URL + release::kStatementSignatureSuffix.
  std::vector<std::string> signing_keys;
  // Windows: the DER root certificate an Authenticode signature of the
  // binary must chain to (crypto::VerifyPublisher); empty for none.
  std::string publisher_root;
};

// What the release is offered as (the metadata after the local override):
// its statement must say the same.
struct OfferedRelease {
  std::string version;  // the target version
  std::string file;     // the metadata's Filename
};

// The bytes at an address (at most `limit` of them), or why they could not
// be had.
using SmallFetch = std::function<Result<std::string>(const std::string& url, std::size_t limit)>;

// What was fetched of one release, as the verifier reads it.
struct ReleaseEvidence {
  std::string url;                // the binary's address
  crypto::FileDigest written;     // size and SHA-256 of the bytes written, never read back
  std::string digest_text;        // the body fetched at url + ".sha256"
  std::string staged_path;        // the binary under its staging name, for the publisher pin
  // AcceptStatement's statement, fetched before the binary; none without keys.
  std::optional<release::Statement> statement;
};

class ReleaseVerifier {
 public:
  explicit ReleaseVerifier(ReleaseTrust trust = {}) : trust_(std::move(trust)) {}

  [[nodiscard]] const ReleaseTrust& trust() const { return trust_; }

  // Before any byte of the binary: with keys, fetches (through `fetch`) the
  // statement beside `url` and its signature, and accepts it only when one
  // of the keys signed its exact bytes and it names the agent's component
  // and the offered version and file. A signature that fits none is fetched
  // again once with its statement: a publisher's refresh between the two
  // fetches leaves a mixed pair. Refusals are "error with the release
  // statement: …"; a failed fetch keeps its error's category. Without keys
  // nothing is fetched and there is no statement. CheckFreshness and
  // CheckConfiguration below judge the rest of what it says.
  [[nodiscard]] Result<std::optional<release::Statement>> AcceptStatement(std::string_view url,
                                                                         const OfferedRelease& offered,
                                                                         const SmallFetch& fetch) const;

  // Each check in turn, the first refusal returned: "error with file
  // integrity", "error with the release statement: …", "error with the
  // publisher's signature: …". Each check passed is logged at info level.
  [[nodiscard]] Status Verify(const ReleaseEvidence& evidence) const;

 private:
  // The digest file holds the SHA-256 of the bytes written.
  [[nodiscard]] Status CheckDigest(const ReleaseEvidence& evidence) const;
  // With keys: the accepted statement gives the size and SHA-256 written.
  [[nodiscard]] Status CheckStatement(const ReleaseEvidence& evidence) const;
  // With a pinned root: the staged binary's Authenticode signature chains to it.
  [[nodiscard]] Status CheckPublisher(const ReleaseEvidence& evidence) const;

  ReleaseTrust trust_;
};

// When the statement names the agent's configuration: `config_name` (the
// metadata's Config_name after the local override) is that name, exactly,
// and `config_bytes`, the bytes the updater would write to it
// (EncodeAgentConfig of the metadata's Config), have its SHA-256. A
// statement that names none leaves both to the backend, which may then make
// a configuration per host. Meant for the pass right after AcceptStatement,
// before the binary is fetched or any configuration written. Refusals:
// "error with the release statement: it names the configuration file "X",
// the metadata "Y"" (or "no configuration file"), and "error with the
// release statement: the configuration "X" is not the one the publisher
// signed (…)".
[[nodiscard]] Status CheckConfiguration(const release::Statement& statement, std::string_view config_name,
                                        std::string_view config_bytes);

// Whether a statement still holds at an instant.
struct Freshness {
  // Set when stale: the statement's "expires", from which on it is.
  std::optional<std::chrono::sys_seconds> stale_since;

  [[nodiscard]] bool stale() const { return stale_since.has_value(); }
  // stale_since in RFC 3339 UTC ("2027-02-01T00:00:00Z"), as the status
  // file writes "stale_since"; empty when fresh.
  [[nodiscard]] std::string StaleSinceText() const;
  // Nothing when fresh; else "error with the release statement: it expired
  // at 2027-02-01T00:00:00Z", the entry for the log.
  [[nodiscard]] Status ToStatus() const;
};

// A statement is stale from its "expires" on (now >= expires); one without
// "expires" never is. A pass must install and update nothing from a stale
// statement: it reports the outcome "stale" with stale_since, and the
// agent stays as it is. Meant for the pass right after
// AcceptStatement, as its clock reads.
[[nodiscard]] Freshness CheckFreshness(const release::Statement& statement,
                                       std::chrono::system_clock::time_point now);

}  // namespace korvex::backend
