// Making a patch (patch_format.h) from one file to another: the
// publisher's side, built only for the release tool's platform. Both files
// are held in memory, with a suffix array of the old one (8 bytes for each
// of its bytes): the publisher's machine has room for that.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::patch {

// Writes the patch that turns the file at old_path into the one at
// new_path. The same two files always give the same patch bytes. The patch
// appears at patch_path only when whole (base/staged_file.h).
[[nodiscard]] Status MakePatch(const std::string& old_path, const std::string& new_path,
                               const std::string& patch_path);

}  // namespace korvex::patch
