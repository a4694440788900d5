/*
 * Hashes a file through one fixed buffer, so memory use does not grow with the file, and renders
 * bytes as hexadecimal. A failed open, read or hash step returns its error and no partial digest.
 */
#include "crypto/file_digest.h"

#include <vector>

#include "base/file_io.h"

namespace korvex::crypto {
namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;

}  // namespace

Result<FileDigest> DigestFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return Fail(file.error());
  auto hash = Sha256::Create();
  if (!hash) return Fail(hash.error());
  std::vector<char> buffer(kReadChunk);
  FileDigest result;
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end. An empty file stops here at once, giving size 0 and the
    // digest of no bytes.
    if (*n == 0) break;
    if (auto updated = hash->Update({buffer.data(), *n}); !updated) return Fail(updated.error());
    // Counted from the bytes hashed, so size and digest describe the same data.
    result.size += *n;
  }
  auto digest = hash->Finish();
  if (!digest) return Fail(digest.error());
  result.digest = *digest;
  return result;
}

std::string LowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High half first: 0x0a becomes "0a".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

}  // namespace korvex::crypto
