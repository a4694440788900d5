// The client's file bodies: a body streams to a file beside its target,
// hashed as it is written, and replaces the target only when complete, so
// neither a failed download nor the process's memory depends on its size.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backend/client.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "net/http_transport_rules.h"
#include "net/url.h"

namespace korvex::backend {
namespace {

// "1024 MiB", or the bytes when not whole mebibytes.
std::string DescribeLimit(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Streams a 200 body into a staged file beside the target, hashing each
// piece as it is written. Any other status keeps no body; a failed or
// repeated attempt leaves no staging file behind.
class StagingSink : public net::ResponseSink {
 public:
  // `limit`: the most bytes the body may have; a longer one is refused as it
  // arrives, and its part removed, so no answer can fill the disk.
  StagingSink(std::string target, std::uint64_t limit, std::string staging_dir)
      : target_(std::move(target)), limit_(limit), staging_dir_(std::move(staging_dir)) {}

  Status Start(const net::ResponseHead& head) override {
    staged_.reset();
    hash_.reset();
    const bool fits = limit_.Start(head);  // the count starts over, whatever the status
    if (head.status != 200) return {};
    if (!fits) return TooLarge();
    if (!announced_) {
      LogInfo("Writing binary " + target_);
      announced_ = true;
    }
    auto hash = crypto::Sha256::Create();
    if (!hash) return Fail(Error::Wrap("error creating binary file", hash.error()));
    auto file = StagedFile::Create(target_, staging_dir_);
    if (!file) return Fail(Error::Wrap("error creating binary file", file.error()));
    staged_.emplace(std::move(*file));
    hash_.emplace(std::move(*hash));
    return {};
  }

  Status Write(std::span<const char> bytes) override {
    if (!staged_) return {};  // the body of a failed status is not kept
    if (!limit_.Admit(bytes.size())) {
      staged_.reset();
      return TooLarge();
    }
    if (auto written = staged_->Write({bytes.data(), bytes.size()}); !written) {
      staged_.reset();
      return Fail(Error::Wrap("error writing binary", written.error()));
    }
    if (auto hashed = hash_->Update(bytes); !hashed) {
      staged_.reset();
      return Fail(Error::Wrap("error verifying korvex binary", hashed.error()));
    }
    return {};
  }

  // The whole body arrived: the staged file, on the disk and closed, and
  // the digest of what was written.
  Result<BackendClient::StagedBody> Take() {
    if (!staged_) return Fail("error writing binary: no body was kept");
    if (auto finished = staged_->Finish(); !finished) {
      return Fail(Error::Wrap("error writing binary", finished.error()));
    }
    auto digest = hash_->Finish();
    if (!digest) return Fail(Error::Wrap("error verifying korvex binary", digest.error()));
    BackendClient::StagedBody body{.file = std::move(*staged_), .written = {.size = limit_.size(), .digest = *digest}};
    staged_.reset();
    hash_.reset();
    return body;
  }

 private:
  std::unexpected<Error> TooLarge() const {
    return Fail(target_ + " refused: the body is larger than " + DescribeLimit(limit_.limit()));
  }

  std::string target_;
  // The bytes written to staged_; a head announcing more than the limit is
  // refused before the body is sent.
  net::BodyLimit limit_;
  std::string staging_dir_;  // empty: beside the target
  std::optional<StagedFile> staged_;
  std::optional<crypto::Sha256> hash_;  // of the bytes written to staged_
  bool announced_ = false;  // "Writing binary" logged once, even when retried
};

}  // namespace

Status BackendClient::CheckDownloadScheme(std::string_view url) const {
  auto base = net::Url::Parse(base_url_);
  auto target = net::Url::Parse(url);
  if (!base || !target) return {};  // the request itself reports a bad address
  if (AsciiLower(base->scheme) == "https" && AsciiLower(target->scheme) == "http") {
    return Fail("refusing to download " + net::MaskUserinfo(url) +
                " over plain http: the backend is reached over https");
  }
  return {};
}

Result<BackendClient::StagedBody> BackendClient::DownloadStaged(std::string_view url, const std::string& path,
                                                                Bound bound, std::uint64_t limit,
                                                                const std::string& staging_dir) {
  for (const std::string& dir : {SplitPath(path).first, staging_dir}) {
    if (dir.empty()) continue;
    if (auto made = MakeDirectories(dir); !made) return Fail(made.error());
  }
  StagingSink sink(path, limit, staging_dir);
  auto response = Get(url, sink, bound);
  if (!response) return Fail(response.error());
  if (auto not_ok = CheckOk(*response); !not_ok) return Fail(not_ok.error());
  return sink.Take();
}

}  // namespace korvex::backend
