#include "patch/make_patch.h"

#include <divsufsort64.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/staged_file.h"
#include "crypto/sha256.h"
#include "patch/patch_format.h"

namespace korvex::patch {
namespace {

using Index = std::int64_t;

struct Streams {
  std::string control;
  std::string diff;
  std::string extra;
};

// The old file with its suffixes in sorted order, for finding where a piece
// of the new file occurs longest.
class SuffixIndex {
 public:
  [[nodiscard]] static Result<SuffixIndex> Build(std::string_view old_bytes) {
    SuffixIndex index(old_bytes);
    if (old_bytes.empty()) return index;
    index.suffixes_.resize(old_bytes.size());
    if (divsufsort64(index.old_, index.suffixes_.data(), index.old_size_) != 0) {
      return Fail("sorting the old file's suffixes failed");
    }
    return index;
  }

  // The length of the longest prefix of `tail` that occurs in the old file,
  // and where (0 and 0 for an empty old file).
  Index Longest(const std::uint8_t* tail, Index tail_size, Index& at) const {
    at = 0;
    if (suffixes_.empty()) return 0;
    // The longest match sorts next to where the tail would go.
    std::size_t low = 0;
    std::size_t high = suffixes_.size() - 1;
    while (high - low >= 2) {
      const std::size_t middle = low + (high - low) / 2;
      const Index start = suffixes_[middle];
      const Index n = std::min(old_size_ - start, tail_size);
      if (std::memcmp(old_ + start, tail, static_cast<std::size_t>(n)) < 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
    const Index low_length = Common(suffixes_[low], tail, tail_size);
    const Index high_length = Common(suffixes_[high], tail, tail_size);
    if (low_length > high_length) {
      at = suffixes_[low];
      return low_length;
    }
    at = suffixes_[high];
    return high_length;
  }

 private:
  explicit SuffixIndex(std::string_view old_bytes)
      : old_(reinterpret_cast<const std::uint8_t*>(old_bytes.data())),
        old_size_(static_cast<Index>(old_bytes.size())) {}

  Index Common(Index start, const std::uint8_t* tail, Index tail_size) const {
    const Index n = std::min(old_size_ - start, tail_size);
    Index i = 0;
    while (i < n && old_[start + i] == tail[i]) ++i;
    return i;
  }

  const std::uint8_t* old_;
  Index old_size_;
  std::vector<saidx64_t> suffixes_;
};

// The instructions and their bytes. The new file is scanned for long
// matches in the old one; between two such matches, the stretch that
// mostly agrees with the old bytes at the same distance becomes a
// copy-with-add (its differences, mostly zeros, compress well), and what
// is left becomes inserted bytes. Shifted addresses in an executable are
// such small differences.
Streams Diff(std::string_view old_bytes, std::string_view new_bytes, const SuffixIndex& index) {
  const auto* old = reinterpret_cast<const std::uint8_t*>(old_bytes.data());
  const auto* now = reinterpret_cast<const std::uint8_t*>(new_bytes.data());
  const Index old_size = static_cast<Index>(old_bytes.size());
  const Index new_size = static_cast<Index>(new_bytes.size());
  // Whether the new byte at i equals the old one `offset` further.
  const auto agrees = [&](Index i, Index offset) {
    const Index j = i + offset;
    return j >= 0 && j < old_size && old[j] == now[i];
  };

  Streams streams;
  Index scan = 0;
  Index length = 0;
  Index match = 0;
  Index last_scan = 0;
  Index last_match = 0;
  Index last_offset = 0;
  while (scan < new_size) {
    // Finds the next match that beats going on at the last one's distance
    // by more than a few bytes (or is exactly that, when it is long).
    Index old_score = 0;
    scan += length;
    for (Index counted = scan; scan < new_size; ++scan) {
      length = index.Longest(now + scan, new_size - scan, match);
      for (; counted < scan + length; ++counted) {
        if (agrees(counted, last_offset)) ++old_score;
      }
      if ((length == old_score && length != 0) || length > old_score + 8) break;
      if (agrees(scan, last_offset)) --old_score;
    }
    if (length == old_score && scan != new_size) continue;

    // How far the last match reaches forward with more agreeing bytes than
    // not, and how far the new one reaches back.
    Index forward = 0;
    for (Index i = 0, same = 0, best = 0; last_scan + i < scan && last_match + i < old_size;) {
      if (old[last_match + i] == now[last_scan + i]) ++same;
      ++i;
      if (same * 2 - i > best * 2 - forward) {
        best = same;
        forward = i;
      }
    }
    Index backward = 0;
    if (scan < new_size) {
      for (Index i = 1, same = 0, best = 0; scan >= last_scan + i && match >= i; ++i) {
        if (old[match - i] == now[scan - i]) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    // Where the two overlap, the cut goes where it keeps the most agreeing bytes.
    if (last_scan + forward > scan - backward) {
      const Index overlap = (last_scan + forward) - (scan - backward);
      Index kept = 0;
      for (Index i = 0, score = 0, best = 0; i < overlap; ++i) {
        if (now[last_scan + forward - overlap + i] == old[last_match + forward - overlap + i]) ++score;
        if (now[scan - backward + i] == old[match - backward + i]) --score;
        if (score > best) {
          best = score;
          kept = i + 1;
        }
      }
      forward += kept - overlap;
      backward -= kept;
    }

    for (Index i = 0; i < forward; ++i) {
      streams.diff.push_back(static_cast<char>(now[last_scan + i] - old[last_match + i]));
    }
    const Index inserted = (scan - backward) - (last_scan + forward);
    streams.extra.append(new_bytes.substr(static_cast<std::size_t>(last_scan + forward),
                                          static_cast<std::size_t>(inserted)));
    AppendInstruction(Instruction{.copy_length = static_cast<std::uint64_t>(forward),
                                  .insert_length = static_cast<std::uint64_t>(inserted),
                                  .seek = (match - backward) - (last_match + forward)},
                      streams.control);
    last_scan = scan - backward;
    last_match = match - backward;
    last_offset = match - scan;
  }
  return streams;
}

Result<crypto::Sha256Digest> DigestOf(std::string_view bytes) {
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(hash.error());
  if (Status updated = hash->Update({bytes.data(), bytes.size()}); !updated) return Fail(updated.error());
  return hash->Finish();
}

}  // namespace

Status MakePatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  auto old_bytes = ReadWholeFile(old_path);
  if (!old_bytes) return Fail(old_bytes.error());
  auto new_bytes = ReadWholeFile(new_path);
  if (!new_bytes) return Fail(new_bytes.error());
  auto index = SuffixIndex::Build(*old_bytes);
  if (!index) return Fail(index.error());
  const Streams streams = Diff(*old_bytes, *new_bytes, *index);

  Header header;
  header.old_size = old_bytes->size();
  header.new_size = new_bytes->size();
  auto old_digest = DigestOf(*old_bytes);
  if (!old_digest) return Fail(old_digest.error());
  header.old_sha256 = *old_digest;
  auto new_digest = DigestOf(*new_bytes);
  if (!new_digest) return Fail(new_digest.error());
  header.new_sha256 = *new_digest;
  auto control = CompressStream(streams.control);
  if (!control) return Fail(control.error());
  auto diff = CompressStream(streams.diff);
  if (!diff) return Fail(diff.error());
  auto extra = CompressStream(streams.extra);
  if (!extra) return Fail(extra.error());
  header.control_size = control->size();
  header.diff_size = diff->size();
  header.extra_size = extra->size();

  auto staged = StagedFile::Create(patch_path);
  if (!staged) return Fail(staged.error());
  const std::string head = EncodeHeader(header);
  for (std::string_view part : {std::string_view(head), std::string_view(*control), std::string_view(*diff),
                                 std::string_view(*extra)}) {
    if (Status written = staged->Write(part); !written) return written;
  }
  return staged->Commit();
}

}  // namespace korvex::patch
