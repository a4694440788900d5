// The project's own binary patch: what turns one release's file into the
// next without sending the whole new file.
//
// A patch is a fixed header and three zlib streams, in this order:
//
//   offset size  field
//        0    8  magic "KVXPATCH"
//        8    4  format version, 1
//       12    8  the old file's size
//       20   32  the old file's SHA-256
//       52    8  the new file's size
//       60   32  the new file's SHA-256
//       92    8  the control stream's compressed size
//      100    8  the diff stream's compressed size
//      108    8  the extra stream's compressed size
//      116       the control stream, then the diff stream, then the extra stream
//
// Numbers are little-endian; the file ends with the extra stream. Each
// stream is one zlib stream (RFC 1950) of exactly its stated size.
//
// The control stream is a list of instructions of 24 bytes each, which
// build the new file from its start, with a position in the old file that
// starts at 0:
//   copy_length    u64  copy-with-add: that many bytes, each the old
//                       file's byte at the position plus (mod 256) the
//                       diff stream's next byte; the position moves on
//   insert_length  u64  that many bytes from the extra stream, as they are
//   seek           i64  moves the position (two's complement); it stays
//                       within 0 .. the old file's size
// An applier stops at the first instruction that would read outside the
// old file or write past the new size, and accepts only a result of the
// stated size and SHA-256 that uses every byte of the three streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/sha256.h"

namespace korvex::patch {

inline constexpr std::string_view kMagic = "KVXPATCH";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 116;
inline constexpr std::size_t kInstructionSize = 24;

struct Header {
  std::uint64_t old_size = 0;
  crypto::Sha256Digest old_sha256{};
  std::uint64_t new_size = 0;
  crypto::Sha256Digest new_sha256{};
  std::uint64_t control_size = 0;
  std::uint64_t diff_size = 0;
  std::uint64_t extra_size = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Instruction {
  std::uint64_t copy_length = 0;
  std::uint64_t insert_length = 0;
  std::int64_t seek = 0;

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

// kHeaderSize bytes, the magic and version included.
[[nodiscard]] std::string EncodeHeader(const Header& header);
// Fails on fewer than kHeaderSize bytes, another magic or another version.
[[nodiscard]] Result<Header> DecodeHeader(std::span<const char> bytes);

void AppendInstruction(const Instruction& instruction, std::string& out);
// From exactly kInstructionSize bytes.
[[nodiscard]] Instruction DecodeInstruction(std::span<const char, kInstructionSize> bytes);

// One stream's bytes as one zlib stream, at the highest level: the same
// bytes always give the same stream for a given zlib.
[[nodiscard]] Result<std::string> CompressStream(std::string_view bytes);

}  // namespace korvex::patch
