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

namespace korvex::backend {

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
[[nodiscard]] Result<StagedFile> FetchVerifiedBinary(BackendClient& client, const ReleaseVerifier& verifier,
                                                     std::string_view url,
                                                     std::optional<release::Statement> statement,
                                                     const std::string& target_path,
                                                     const std::string& staging_dir = {});

// FetchStatement, FetchVerifiedBinary, then the binary onto the path; any
// failure leaves the file at the path as it was.
[[nodiscard]] Status DownloadBinary(BackendClient& client, const ReleaseVerifier& verifier, std::string_view url,
                                    const OfferedRelease& offered, const std::string& target_path,
                                    const std::string& staging_dir = {});

}  // namespace korvex::backend
