#include "patch/patch_format.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace korvex::patch {
namespace {

void AppendU64(std::uint64_t value, std::string& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t U64At(std::span<const char> bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::string EncodeHeader(const Header& header) {
  std::string out(kMagic);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((kFormatVersion >> (8 * i)) & 0xff));
  AppendU64(header.old_size, out);
  out.append(reinterpret_cast<const char*>(header.old_sha256.data()), header.old_sha256.size());
  AppendU64(header.new_size, out);
  out.append(reinterpret_cast<const char*>(header.new_sha256.data()), header.new_sha256.size());
  AppendU64(header.control_size, out);
  AppendU64(header.diff_size, out);
  AppendU64(header.extra_size, out);
  return out;
}

Result<Header> DecodeHeader(std::span<const char> bytes) {
  if (bytes.size() < kHeaderSize) {
    return Fail("not a patch: " + std::to_string(bytes.size()) + " bytes, shorter than the " +
                std::to_string(kHeaderSize) + "-byte header");
  }
  if (std::string_view(bytes.data(), kMagic.size()) != kMagic) return Fail("not a patch: the magic is not KVXPATCH");
  std::uint32_t version = 0;
  for (int i = 3; i >= 0; --i) version = (version << 8) | static_cast<unsigned char>(bytes[8 + i]);
  if (version != kFormatVersion) {
    return Fail("patch format version " + std::to_string(version) + " is not supported (only " +
                std::to_string(kFormatVersion) + ")");
  }
  Header header;
  header.old_size = U64At(bytes, 12);
  std::copy_n(bytes.data() + 20, 32, reinterpret_cast<char*>(header.old_sha256.data()));
  header.new_size = U64At(bytes, 52);
  std::copy_n(bytes.data() + 60, 32, reinterpret_cast<char*>(header.new_sha256.data()));
  header.control_size = U64At(bytes, 92);
  header.diff_size = U64At(bytes, 100);
  header.extra_size = U64At(bytes, 108);
  return header;
}

void AppendInstruction(const Instruction& instruction, std::string& out) {
  AppendU64(instruction.copy_length, out);
  AppendU64(instruction.insert_length, out);
  AppendU64(static_cast<std::uint64_t>(instruction.seek), out);
}

Instruction DecodeInstruction(std::span<const char, kInstructionSize> bytes) {
  return Instruction{.copy_length = U64At(bytes, 0),
                     .insert_length = U64At(bytes, 8),
                     .seek = static_cast<std::int64_t>(U64At(bytes, 16))};
}

Result<std::string> CompressStream(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) return Fail("zlib: cannot start compressing");
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  // One call with room for all of it; deflateBound's count fits in uInt
  // only for streams below 4 GiB, which a release's file is.
  if (bytes.size() > std::numeric_limits<uInt>::max() || out.size() > std::numeric_limits<uInt>::max()) {
    deflateEnd(&stream);
    return Fail("zlib: a stream of " + std::to_string(bytes.size()) + " bytes is too long to compress");
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return Fail("zlib: compressing failed (" + std::to_string(status) + ")");
  out.resize(written);
  return out;
}

}  // namespace korvex::patch
