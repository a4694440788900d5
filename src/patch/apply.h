// Applying a patch (patch_format.h) to the old file, as a stream: the old
// file is read only at the offsets the instructions name, the patch's three
// streams piece by piece, and the result goes out in order in pieces of at
// most kApplyPieceBytes. Memory stays within kApplyMemoryBytes whatever the
// files' sizes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace korvex::patch {

// The largest piece handed to the output at once.
inline constexpr std::size_t kApplyPieceBytes = 64 * 1024;
// What an apply holds at most, zlib's state for the three streams included.
inline constexpr std::size_t kApplyMemoryBytes = 512 * 1024;

// Receives the result's bytes in order; an error from it ends the apply.
using PatchOutput = std::function<Status(std::span<const char>)>;

// Checks the patch's header and the old file's size and SHA-256 before the
// first byte goes out, then writes the result. A failure after that (a bad
// instruction or stream, a wrong length, a result whose SHA-256 is not the
// stated one) leaves what was written unusable: the caller writes into a
// staged file and discards it.
[[nodiscard]] Status ApplyPatch(const std::string& old_path, const std::string& patch_path, const PatchOutput& out);

// The same into a file: out_path appears, whole and checked, only when the
// apply succeeds (base/staged_file.h); a failure leaves it as it was.
[[nodiscard]] Status ApplyPatchToFile(const std::string& old_path, const std::string& patch_path,
                                      const std::string& out_path);

}  // namespace korvex::patch
