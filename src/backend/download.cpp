// The agent binary's download and its digest check. Bodies stream to a file
// beside the target and replace it only when complete, so neither a failed
// download nor the process's memory depends on the binary's size.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/client.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/file_digest.h"
#include "crypto/publisher_pin.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "net/url.h"

namespace korvex::backend {
namespace {

// A digest file holds 64 digits; anything near this size is not one.
constexpr std::size_t kDigestFileLimit = 64 * 1024;
// A DER P-256 signature takes at most 72 bytes.
constexpr std::size_t kSignatureFileLimit = 4 * 1024;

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
  StagingSink(std::string target, std::uint64_t limit) : target_(std::move(target)), limit_(limit) {}

  Status Start(const net::ResponseHead& head) override {
    staged_.reset();
    hash_.reset();
    size_ = 0;
    if (head.status != 200) return {};
    if (auto length = ContentLength(head); length && *length > limit_) return TooLarge();
    if (!announced_) {
      LogInfo("Writing binary " + target_);
      announced_ = true;
    }
    auto hash = crypto::Sha256::Create();
    if (!hash) return Fail(Error::Wrap("error creating binary file", hash.error()));
    auto file = StagedFile::Create(target_);
    if (!file) return Fail(Error::Wrap("error creating binary file", file.error()));
    staged_.emplace(std::move(*file));
    hash_.emplace(std::move(*hash));
    return {};
  }

  Status Write(std::span<const char> bytes) override {
    if (!staged_) return {};  // the body of a failed status is not kept
    if (bytes.size() > limit_ - size_) {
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
    size_ += bytes.size();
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
    BackendClient::StagedBody body{.file = std::move(*staged_), .written = {.size = size_, .digest = *digest}};
    staged_.reset();
    hash_.reset();
    return body;
  }

 private:
  // The announced length of the body as it will arrive, so that one too
  // large is refused before it is sent; none for an encoded body, whose
  // length on the wire says nothing of its decoded size.
  static std::optional<std::uint64_t> ContentLength(const net::ResponseHead& head) {
    for (const auto& [name, value] : head.headers) {
      if (AsciiLower(name) == "content-encoding") return std::nullopt;
    }
    for (const auto& [name, value] : head.headers) {
      if (AsciiLower(name) != "content-length") continue;
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) return length;
    }
    return std::nullopt;
  }
  std::unexpected<Error> TooLarge() const {
    return Fail(target_ + " refused: the body is larger than " + DescribeLimit(limit_));
  }

  std::string target_;
  std::uint64_t limit_;
  std::optional<StagedFile> staged_;
  std::optional<crypto::Sha256> hash_;  // of the bytes written to staged_
  std::uint64_t size_ = 0;
  bool announced_ = false;  // "Writing binary" logged once, even when retried
};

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

// Nothing when the digest file holds the SHA-256 of the binary as written;
// else "error with file integrity", with the reason when there is more to
// say than a mismatch.
Status MatchDigestFile(const crypto::FileDigest& actual, const std::string& digest_file) {
  constexpr std::string_view kIntegrity = "error with file integrity";
  auto signature = ReadWholeFile(digest_file, kDigestFileLimit);
  if (!signature) {
    return Fail(Error::Wrap(kIntegrity, Error::Wrap("error reading file signature", signature.error())));
  }
  auto expected = DecodeHex(TrimSpace(*signature));
  if (!expected) return Fail(Error::Wrap(kIntegrity, expected.error()));
  LogInfo("Written Size: " + std::to_string(actual.size) + " Bytes / SHA256 Hash: " + crypto::LowerHex(actual.digest));
  if (expected->size() != actual.digest.size() ||
      !std::equal(expected->begin(), expected->end(), actual.digest.begin())) {
    return Fail(std::string(kIntegrity));
  }
  return {};
}

// A backend reached over https does not hand the binary to a plain-http
// path, where anyone on the way could answer in its place.
Status CheckDownloadScheme(std::string_view base_url, std::string_view url) {
  auto base = net::Url::Parse(base_url);
  auto target = net::Url::Parse(url);
  if (!base || !target) return {};  // the request itself reports a bad address
  if (AsciiLower(base->scheme) == "https" && AsciiLower(target->scheme) == "http") {
    return Fail("refusing to download " + net::MaskUserinfo(url) +
                " over plain http: the backend is reached over https");
  }
  return {};
}

}  // namespace

Result<StagedFile> BackendClient::FetchVerifiedBinary(std::string_view url, const std::string& target) {
  if (auto scheme = CheckDownloadScheme(base_url_, url); !scheme) return Fail(scheme.error());
  LogInfo("Downloading " + std::string(url));
  // The next pass runs whatever lies under the agent's name, so the binary
  // keeps its staging name until it matched its digest.
  auto binary = DownloadStaged(url, target, Bound::kProgress, settings_.max_binary_size);
  if (!binary) {
    return Fail(Error::Wrap("error happened while downloading " + std::string(url), binary.error()));
  }
  if (auto digest = DownloadToFile(std::string(url) + ".sha256", target + ".sha256", kDigestFileLimit); !digest) {
    return Fail(Error::Wrap("error happened while downloading " + std::string(url) + ".sha256", digest.error()));
  }
  if (auto matched = MatchDigestFile(binary->written, target + ".sha256"); !matched) return Fail(matched.error());
  if (auto signed_ok = CheckSignature(url, binary->written.digest); !signed_ok) return Fail(signed_ok.error());
  if (!settings_.trust.publisher_root.empty()) {
    if (auto pinned = crypto::VerifyPublisher(binary->file.staging(), settings_.trust.publisher_root); !pinned) {
      return Fail(Error::Wrap("error with the publisher's signature", pinned.error()));
    }
    LogInfo("Publisher checked: " + binary->file.staging());
  }
  // Runnable only once verified.
  if (auto runnable = MakeExecutable(binary->file.staging()); !runnable) {
    return Fail(Error::Wrap("error writing binary", runnable.error()));
  }
  return std::move(binary->file);
}

Status BackendClient::CheckSignature(std::string_view url, const crypto::Sha256Digest& digest) {
  const std::vector<std::string>& keys = settings_.trust.signing_keys;
  if (keys.empty()) return {};
  const std::string signature_url = std::string(url) + ".sig";
  auto signature = GetSmallBody(signature_url, kSignatureFileLimit);
  if (!signature) {
    return Fail(Error::Wrap("error with file signature: error happened while downloading " + signature_url,
                            signature.error()));
  }
  auto verified = crypto::SignedByAnyOf(keys, digest, *signature);
  if (!verified) return Fail(Error::Wrap("error with file signature: " + signature_url, verified.error()));
  if (!*verified) {
    return Fail("error with file signature: " + signature_url + " is signed by none of the " +
                std::to_string(keys.size()) + " publisher keys");
  }
  LogInfo("Signature checked: " + signature_url);
  return {};
}

Status BackendClient::DownloadBinary(std::string_view url, const std::string& target) {
  auto binary = FetchVerifiedBinary(url, target);
  if (!binary) return Fail(binary.error());
  if (auto moved = binary->Commit(); !moved) return Fail(Error::Wrap("error writing binary", moved.error()));
  return {};
}

Result<BackendClient::StagedBody> BackendClient::DownloadStaged(std::string_view url, const std::string& path,
                                                                Bound bound, std::uint64_t limit) {
  if (const std::string dir = SplitPath(path).first; !dir.empty()) {
    if (auto made = MakeDirectories(dir); !made) return Fail(made.error());
  }
  StagingSink sink(path, limit);
  auto response = Get(url, sink, bound);
  if (!response) return Fail(response.error());
  if (auto not_ok = CheckOk(*response); !not_ok) return Fail(not_ok.error());
  return sink.Take();
}

Status BackendClient::DownloadToFile(std::string_view url, const std::string& path, std::uint64_t limit) {
  auto staged = DownloadStaged(url, path, Bound::kTotal, limit);
  if (!staged) return Fail(staged.error());
  if (auto moved = staged->file.Commit(); !moved) return Fail(Error::Wrap("error writing binary", moved.error()));
  return {};
}


}  // namespace korvex::backend
