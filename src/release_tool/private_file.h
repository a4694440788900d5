// A file only its owner may read, made new: a private key is never written
// over another file, nor through a link, nor readable by anyone else for a
// moment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::release_tool {

// Creates the file with mode 0600 (fails when anything exists at the path),
// writes the bytes and puts them on the disk. A failure after the creation
// removes the file again.
[[nodiscard]] Status CreatePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace korvex::release_tool
