// The agent binary's download: the client fetches the release's bytes, the
// verifier judges them, and only a release it accepts is handed on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "backend/release_verifier.h"
#include "base/error.h"
#include "base/staged_file.h"
#include "crypto/file_digest.h"

namespace korvex::backend {

// What a verified binary was admitted with: what it takes to judge its
// bytes again later without fetching them (VerifyStoredBinary).
struct Admission {
  std::string url;             // the binary's address
  crypto::FileDigest written;  // its size and SHA-256
  std::string digest_text;     // the body fetched at url + ".sha256"
};

// A binary the verifier accepted, staged, and what it was accepted with.
struct VerifiedBinary {
  StagedFile file;
  Admission admission;
};

// With signing keys, the release statement beside `url` and its signature,
// which the verifier must accept for the offered release (see
// ReleaseVerifier::AcceptStatement); none without keys.
[[nodiscard]] Result<std::optional<release::Statement>> FetchStatement(BackendClient& client,
                                                                     const ReleaseVerifier& verifier,
                                                                     std::string_view url,
                                                                     const OfferedRelease& offered);

// The binary at `url`, no longer than the accepted statement's size (from
// FetchStatement; none without keys), staged as "NAME.partial"
// in `staging_dir` (beside the target when empty), and its digest from
// `url` + ".sha256", which is kept in memory and never written; then the
// verifier judges them. A binary past the client's max_binary_size, a
// digest file past kDigestFileLimit and a plain-http `url` under an https
// base are refused. Errors of the transfer
// itself (connection, stall, cancel) are ErrorCategory::kTransient; a
// refused release is not. The verified binary is runnable and on the disk
// but keeps its staging name: nothing at the path changes until the caller
// commits it, and dropping it removes it. Missing directories of the path
// are made.
[[nodiscard]] Result<VerifiedBinary> FetchVerifiedBinary(BackendClient& client, const ReleaseVerifier& verifier,
                                                     std::string_view url,
                                                     std::optional<release::Statement> statement,
                                                     const std::string& target_path,
                                                     const std::string& staging_dir = {});

// A binary an earlier pass verified and stored at `stored_path` (in the
// staging folder), judged again as FetchVerifiedBinary judges a download,
// and nothing fetched: its size and SHA-256 as read from the disk now,
// which must be the ones `admitted` records, with the digest text recorded
// there and this pass's `statement`, through the verifier's same checks.
// Accepted, it is runnable and handed back adopted (StagedFile::Adopt):
// committing puts it onto `target_path`, dropping it removes it. Refused,
// it is left where it lies.
[[nodiscard]] Result<VerifiedBinary> VerifyStoredBinary(const ReleaseVerifier& verifier, const Admission& admitted,
                                                        std::optional<release::Statement> statement,
                                                        const std::string& stored_path,
                                                        const std::string& target_path);

// FetchStatement, FetchVerifiedBinary, then the binary onto the path; any
// failure leaves the file at the path as it was.
[[nodiscard]] Status DownloadBinary(BackendClient& client, const ReleaseVerifier& verifier, std::string_view url,
                                    const OfferedRelease& offered, const std::string& target_path,
                                    const std::string& staging_dir = {});

}  // namespace korvex::backend
