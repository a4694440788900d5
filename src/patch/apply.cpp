#include "patch/apply.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/staged_file.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "patch/patch_format.h"

namespace korvex::patch {
namespace {

// Compressed bytes read from the patch at once, for each stream.
constexpr std::size_t kInputBytes = 16 * 1024;

std::string Count(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// One zlib stream of the patch, decoded as it is read: it must end exactly
// at its stated compressed size, and the caller says when all of its
// decoded bytes must have been used.
class StreamReader {
 public:
  StreamReader(File& file, std::string_view name) : file_(file), name_(name) {}
  ~StreamReader() {
    if (started_) inflateEnd(&z_);
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  [[nodiscard]] Status Start(std::uint64_t offset, std::uint64_t size) {
    next_offset_ = offset;
    unread_ = size;
    if (inflateInit(&z_) != Z_OK) return Fail("zlib: cannot start decoding the " + name_ + " stream");
    started_ = true;
    return {};
  }

  // Exactly `size` decoded bytes; false when the stream ends before.
  [[nodiscard]] Result<bool> Read(char* out, std::size_t size) {
    while (size > 0) {
      auto n = Decode(out, size);
      if (!n) return Fail(n.error());
      if (*n == 0) return false;
      out += *n;
      size -= *n;
    }
    return true;
  }

  // The same for bytes the instructions need.
  [[nodiscard]] Status ReadForInstruction(char* out, std::size_t size) {
    auto whole = Read(out, size);
    if (!whole) return Fail(whole.error());
    if (!*whole) return Fail("the " + name_ + " stream ends before the bytes the instructions take from it");
    return {};
  }

  // True when no decoded byte is left: the zlib stream ended, at its stated
  // size. A byte looked at stays for the next Read.
  [[nodiscard]] Result<bool> AtEnd() {
    if (peeked_) return false;
    auto n = Decode(&peeked_byte_, 1);
    if (!n) return Fail(n.error());
    peeked_ = *n == 1;
    return !peeked_;
  }

  // Fails unless every decoded byte was used.
  [[nodiscard]] Status ExpectEnd() {
    auto end = AtEnd();
    if (!end) return Fail(end.error());
    if (!*end) return Fail("the " + name_ + " stream holds more bytes than the instructions use");
    return {};
  }

 private:
  // Up to `size` bytes; 0 only at the stream's end.
  Result<std::size_t> Decode(char* out, std::size_t size) {
    std::size_t given = 0;
    if (peeked_ && size > 0) {
      *out++ = peeked_byte_;
      --size;
      given = 1;
      peeked_ = false;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, kApplyPieceBytes));
    const uInt room = z_.avail_out;
    while (z_.avail_out == room && room > 0 && !ended_) {
      if (z_.avail_in == 0) {
        if (Status filled = Refill(); !filled) return Fail(filled.error());
      }
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
        const std::uint64_t left = z_.avail_in + unread_;
        if (left > 0) {
          return Fail("the " + name_ + " stream's zlib data ends " + Count(left) + " before its stated size");
        }
      } else if (status != Z_OK) {
        return Fail("the " + name_ + " stream is malformed zlib data" +
                    (z_.msg != nullptr ? std::string(": ") + z_.msg : std::string()));
      }
    }
    return given + (room - z_.avail_out);
  }

  Status Refill() {
    if (unread_ == 0) return Fail("the " + name_ + " stream is cut short: its stated size ends inside its zlib data");
    auto n = file_.ReadAt(next_offset_, input_.data(), std::min<std::uint64_t>(unread_, input_.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("the patch is cut short inside the " + name_ + " stream");
    next_offset_ += *n;
    unread_ -= *n;
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = static_cast<uInt>(*n);
    return {};
  }

  File& file_;
  std::string name_;
  std::array<char, kInputBytes> input_{};
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  std::uint64_t next_offset_ = 0;
  std::uint64_t unread_ = 0;  // compressed bytes not yet read from the file
  bool peeked_ = false;
  char peeked_byte_ = 0;
};

// Fills the buffer from the offset; fails on a file shorter than that.
Status ReadFullyAt(File& file, std::uint64_t offset, char* buffer, std::size_t size, std::string_view what) {
  while (size > 0) {
    auto n = file.ReadAt(offset, buffer, size);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(std::string(what) + " ended while it was read");
    offset += *n;
    buffer += *n;
    size -= *n;
  }
  return {};
}

Result<std::uint64_t> SizeOf(File& file) {
  auto id = file.Identify();
  if (!id) return Fail(id.error());
  return static_cast<std::uint64_t>(id->size);
}

// Everything the apply holds beside zlib's own state, allocated once.
struct Buffers {
  std::array<char, kApplyPieceBytes> piece{};
  std::array<char, kApplyPieceBytes> diff{};
};

class Applier {
 public:
  Applier(File& old_file, File& patch_file, const Header& header, const PatchOutput& out)
      : old_(old_file), header_(header), out_(out),
        control_(patch_file, "control"), diff_(patch_file, "diff"), extra_(patch_file, "extra") {}

  Status Run(Buffers& buffers) {
    auto hash = crypto::Sha256::Create();
    if (!hash) return Fail(hash.error());
    hash_.emplace(std::move(*hash));
    const std::uint64_t control_at = kHeaderSize;
    const std::uint64_t diff_at = control_at + header_.control_size;
    const std::uint64_t extra_at = diff_at + header_.diff_size;
    if (Status s = control_.Start(control_at, header_.control_size); !s) return s;
    if (Status s = diff_.Start(diff_at, header_.diff_size); !s) return s;
    if (Status s = extra_.Start(extra_at, header_.extra_size); !s) return s;

    for (;;) {
      auto end = control_.AtEnd();
      if (!end) return Fail(end.error());
      if (*end) break;
      std::array<char, kInstructionSize> record{};
      auto whole = control_.Read(record.data(), record.size());
      if (!whole) return Fail(whole.error());
      if (!*whole) return Fail("the control stream ends inside an instruction");
      if (Status done = Follow(DecodeInstruction(record), buffers); !done) return done;
    }
    if (written_ < header_.new_size) {
      return Fail("the result ends at " + Count(written_) + ", short of the stated " + Count(header_.new_size));
    }
    if (Status s = diff_.ExpectEnd(); !s) return s;
    if (Status s = extra_.ExpectEnd(); !s) return s;
    auto digest = hash_->Finish();
    if (!digest) return Fail(digest.error());
    if (*digest != header_.new_sha256) {
      return Fail("the result's SHA-256 is " + crypto::LowerHex(*digest) + ", not the stated " +
                  crypto::LowerHex(header_.new_sha256));
    }
    return {};
  }

 private:
  Status Follow(const Instruction& instruction, Buffers& buffers) {
    if (instruction.copy_length > header_.old_size - position_) {
      return Fail("an instruction copies " + Count(instruction.copy_length) + " from offset " +
                  std::to_string(position_) + ", outside the old file of " + Count(header_.old_size));
    }
    for (std::uint64_t left = instruction.copy_length; left > 0;) {
      const std::size_t n = std::min<std::uint64_t>(left, kApplyPieceBytes);
      if (Status room = Fits(n); !room) return room;
      if (Status read = ReadFullyAt(old_, position_, buffers.piece.data(), n, "the old file"); !read) return read;
      if (Status read = diff_.ReadForInstruction(buffers.diff.data(), n); !read) return read;
      for (std::size_t i = 0; i < n; ++i) {
        buffers.piece[i] = static_cast<char>(static_cast<unsigned char>(buffers.piece[i]) +
                                             static_cast<unsigned char>(buffers.diff[i]));
      }
      if (Status sent = Emit({buffers.piece.data(), n}); !sent) return sent;
      position_ += n;
      left -= n;
    }
    for (std::uint64_t left = instruction.insert_length; left > 0;) {
      const std::size_t n = std::min<std::uint64_t>(left, kApplyPieceBytes);
      if (Status room = Fits(n); !room) return room;
      if (Status read = extra_.ReadForInstruction(buffers.piece.data(), n); !read) return read;
      if (Status sent = Emit({buffers.piece.data(), n}); !sent) return sent;
      left -= n;
    }
    // The magnitude as unsigned: -INT64_MIN has no signed form.
    const bool back = instruction.seek < 0;
    const auto seek = static_cast<std::uint64_t>(instruction.seek);
    const std::uint64_t distance = back ? std::uint64_t{0} - seek : seek;
    if (back ? distance > position_ : distance > header_.old_size - position_) {
      return Fail("an instruction seeks " + std::to_string(instruction.seek) + " from offset " +
                  std::to_string(position_) + ", outside the old file of " + Count(header_.old_size));
    }
    position_ = back ? position_ - distance : position_ + distance;
    return {};
  }

  Status Fits(std::uint64_t n) const {
    if (n > header_.new_size - written_) {
      return Fail("the instructions make a result longer than the stated " + Count(header_.new_size));
    }
    return {};
  }

  Status Emit(std::span<const char> bytes) {
    if (Status hashed = hash_->Update(bytes); !hashed) return hashed;
    if (Status sent = out_(bytes); !sent) return sent;
    written_ += bytes.size();
    return {};
  }

  File& old_;
  const Header& header_;
  const PatchOutput& out_;
  StreamReader control_;
  StreamReader diff_;
  StreamReader extra_;
  std::optional<crypto::Sha256> hash_;
  std::uint64_t position_ = 0;  // in the old file, within 0 .. old_size
  std::uint64_t written_ = 0;
};

Status CheckOldFile(File& old_file, const Header& header, std::array<char, kApplyPieceBytes>& buffer) {
  auto size = SizeOf(old_file);
  if (!size) return Fail(size.error());
  if (*size != header.old_size) {
    return Fail("the old file is " + Count(*size) + "; the patch is for one of " + Count(header.old_size));
  }
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(hash.error());
  for (std::uint64_t at = 0; at < header.old_size;) {
    const std::size_t n = std::min<std::uint64_t>(header.old_size - at, buffer.size());
    if (Status read = ReadFullyAt(old_file, at, buffer.data(), n, "the old file"); !read) return read;
    if (Status hashed = hash->Update({buffer.data(), n}); !hashed) return hashed;
    at += n;
  }
  auto digest = hash->Finish();
  if (!digest) return Fail(digest.error());
  if (*digest != header.old_sha256) {
    return Fail("the old file's SHA-256 is " + crypto::LowerHex(*digest) + "; the patch is for " +
                crypto::LowerHex(header.old_sha256));
  }
  return {};
}

}  // namespace

Status ApplyPatch(const std::string& old_path, const std::string& patch_path, const PatchOutput& out) {
  auto patch_file = File::Open(patch_path, File::Mode::kRead);
  if (!patch_file) return Fail(patch_file.error());
  auto patch_size = SizeOf(*patch_file);
  if (!patch_size) return Fail(patch_size.error());
  std::array<char, kHeaderSize> head{};
  const std::size_t head_size = std::min<std::uint64_t>(*patch_size, kHeaderSize);
  if (Status read = ReadFullyAt(*patch_file, 0, head.data(), head_size, "the patch"); !read) return read;
  auto header = DecodeHeader(std::span<const char>(head.data(), head_size));
  if (!header) return Fail(header.error());

  // Each size at most the file's, so that their sum cannot wrap.
  const std::uint64_t body = *patch_size - kHeaderSize;
  const bool fits = header->control_size <= body && header->diff_size <= body && header->extra_size <= body;
  const std::uint64_t stated = kHeaderSize + header->control_size + header->diff_size + header->extra_size;
  if (!fits || stated > *patch_size) {
    return Fail("the patch is cut short: " + Count(*patch_size) + ", its header states more");
  }
  if (stated < *patch_size) {
    return Fail("the patch is " + Count(*patch_size) + ", longer than the " + Count(stated) + " its header states");
  }

  auto old_file = File::Open(old_path, File::Mode::kRead);
  if (!old_file) return Fail(old_file.error());
  auto buffers = std::make_unique<Buffers>();
  if (Status matches = CheckOldFile(*old_file, *header, buffers->piece); !matches) return matches;
  // On the heap with its buffers: the streams' input buffers are too large
  // for a thread's stack.
  auto applier = std::make_unique<Applier>(*old_file, *patch_file, *header, out);
  return applier->Run(*buffers);
}

Status ApplyPatchToFile(const std::string& old_path, const std::string& patch_path, const std::string& out_path) {
  // Made at the first byte, so that a patch refused at its checks writes
  // nothing at all.
  std::optional<StagedFile> staged;
  const auto open = [&]() -> Status {
    if (staged) return {};
    auto made = StagedFile::Create(out_path);
    if (!made) return Fail(made.error());
    staged.emplace(std::move(*made));
    return {};
  };
  Status applied = ApplyPatch(old_path, patch_path, [&](std::span<const char> bytes) -> Status {
    if (Status opened = open(); !opened) return opened;
    return staged->Write({bytes.data(), bytes.size()});
  });
  if (!applied) return applied;
  if (Status opened = open(); !opened) return opened;
  return staged->Commit();
}

}  // namespace korvex::patch
