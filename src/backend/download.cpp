#include "backend/download.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "log/logger.h"

namespace korvex::backend {

Result<std::optional<release::Statement>> FetchStatement(BackendClient& client, const ReleaseVerifier& verifier,
                                                       std::string_view url, const OfferedRelease& offered) {
  if (auto scheme = client.CheckDownloadScheme(url); !scheme) return Fail(scheme.error());
  return verifier.AcceptStatement(
      url, offered, [&client](const std::string& at, std::size_t limit) { return client.GetSmallBody(at, limit); });
}

Result<StagedFile> FetchVerifiedBinary(BackendClient& client, const ReleaseVerifier& verifier, std::string_view url,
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
  return std::move(binary->file);
}

Status DownloadBinary(BackendClient& client, const ReleaseVerifier& verifier, std::string_view url,
                      const OfferedRelease& offered, const std::string& target, const std::string& staging_dir) {
  auto statement = FetchStatement(client, verifier, url, offered);
  if (!statement) return Fail(statement.error());
  auto binary = FetchVerifiedBinary(client, verifier, url, std::move(*statement), target, staging_dir);
  if (!binary) return Fail(binary.error());
  if (auto moved = binary->Commit(); !moved) return Fail(Error::Wrap("error writing binary", moved.error()));
  return {};
}

}  // namespace korvex::backend
