// Stopping a release: the tree's metadata document pointed back at the
// version below the one it names, from the copy of the metadata that
// version keeps (tree.h). Hosts that took the halted version keep it (an
// updater never goes below the highest version it installed), hosts that
// did not stay where they are, and new hosts install the older one. The
// halted version's files stay for hosts in the middle of an update.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::release_tool {

struct Halted {
  std::string metadata_path;  // the document rewritten
  std::string version;        // the version it names now
  std::string halted;         // the version it named
};

// "The version below": the highest version of the tree's releases folder
// that is lower than the served one; none is an error, as is one without
// its kept metadata document. The document is replaced whole (staged, then
// renamed). Errors are one line each; on any, the tree is as it was.
[[nodiscard]] Result<Halted> Halt(const std::string& tree_dir);

}  // namespace korvex::release_tool
