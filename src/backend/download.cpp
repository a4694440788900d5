#include "backend/download.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "crypto/file_digest.h"
#include "log/logger.h"

namespace korvex::backend {

Result<std::optional<release::Statement>> FetchStatement(BackendClient& client, const ReleaseVerifier& verifier,
                                                       std::string_view url, const OfferedRelease& offered) {
  if (auto scheme = client.CheckDownloadScheme(url); !scheme) return Fail(scheme.error());
  return verifier.AcceptStatement(
      url, offered, [&client](const std::string& at, std::size_t limit) { return client.GetSmallBody(at, limit); });
}

Result<VerifiedBinary> FetchVerifiedBinary(BackendClient& client, const ReleaseVerifier& verifier, std::string_view url,
                                       std::optional<release::Statement> statement, const std::string& target,
                                       const std::string& staging_dir) {
  if (auto scheme = client.CheckDownloadScheme(url); !scheme) return Fail(scheme.error());
  // The size the statement states bounds the transfer.
  const std::uint64_t limit = statement ? std::min(statement->size, client.max_binary_size())
                                        : client.max_binary_size();
  LogInfo("Downloading " + std::string(url));
  // The next pass runs whatever lies under the agent's name, so the binary
  // keeps its staging name, where no name from the backend reaches, until it
  // was verified.
  auto binary = client.DownloadStaged(url, target, BackendClient::Bound::kProgress, limit, staging_dir);
  if (!binary) {
    return Fail(Error::Wrap("error happened while downloading " + std::string(url), binary.error()));
  }
  const std::string digest_url = std::string(url) + ".sha256";
  // Unverified bytes on the disk are bytes a later name could run.
  auto digest = client.GetSmallBody(digest_url, kDigestFileLimit);
  if (!digest) return Fail(Error::Wrap("error happened while downloading " + digest_url, digest.error()));
  const ReleaseEvidence evidence{
      .url = std::string(url),
      .written = binary->written,
      .digest_text = std::move(*digest),
      .staged_path = binary->file.staging(),
      .statement = std::move(statement),
  };
  if (auto verified = verifier.Verify(evidence); !verified) return Fail(verified.error());
  // Runnable only once verified.
  if (auto runnable = MakeExecutable(binary->file.staging()); !runnable) {
    return Fail(Error::Wrap("error writing binary", runnable.error()));
  }
  return VerifiedBinary{.file = std::move(binary->file),
                        .admission = {.url = evidence.url,
                                      .written = evidence.written,
                                      .digest_text = evidence.digest_text}};
}

Result<VerifiedBinary> VerifyStoredBinary(const ReleaseVerifier& verifier, const Admission& admitted,
                                          std::optional<release::Statement> statement,
                                          const std::string& stored_path, const std::string& target_path) {
  // Read back whole: the bytes on the disk now are the ones that would run.
  auto stored = crypto::DigestFile(stored_path);
  if (!stored) return Fail(Error::Wrap("error reading " + stored_path, stored.error()));
  if (stored->size != admitted.written.size || stored->digest != admitted.written.digest) {
    return Fail(stored_path + " is not the binary that was verified: " + std::to_string(stored->size) +
                " bytes with SHA-256 " + crypto::LowerHex(stored->digest) + ", not " +
                std::to_string(admitted.written.size) + " bytes with SHA-256 " +
                crypto::LowerHex(admitted.written.digest));
  }
  const ReleaseEvidence evidence{
      .url = admitted.url,
      .written = *stored,
      .digest_text = admitted.digest_text,
      .staged_path = stored_path,
      .statement = std::move(statement),
  };
  if (auto verified = verifier.Verify(evidence); !verified) return Fail(verified.error());
  if (auto runnable = MakeExecutable(stored_path); !runnable) {
    return Fail(Error::Wrap("error writing binary", runnable.error()));
  }
  return VerifiedBinary{.file = StagedFile::Adopt(target_path, stored_path), .admission = {
                                                                               .url = admitted.url,
                                                                               .written = *stored,
                                                                               .digest_text = admitted.digest_text}};
}

Status DownloadBinary(BackendClient& client, const ReleaseVerifier& verifier, std::string_view url,
                      const OfferedRelease& offered, const std::string& target, const std::string& staging_dir) {
  auto statement = FetchStatement(client, verifier, url, offered);
  if (!statement) return Fail(statement.error());
  auto binary = FetchVerifiedBinary(client, verifier, url, std::move(*statement), target, staging_dir);
  if (!binary) return Fail(binary.error());
  if (auto moved = binary->file.Commit(); !moved) return Fail(Error::Wrap("error writing binary", moved.error()));
  return {};
}

}  // namespace korvex::backend
