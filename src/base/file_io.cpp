#include "base/file_io.h"

namespace korvex {

Status MakeDirectories(const std::string& path) {
  if (path.empty()) return {};
  Result<FileStat> stat = StatPath(path);
  if (stat && stat->exists) {
    if (stat->directory) return {};
    return Fail("mkdir " + path + ": not a directory");
  }
  const std::string parent = SplitPath(path).first;
  if (!parent.empty() && parent != path) {
    if (Status made = MakeDirectories(parent); !made) return made;
  }
  return MakeDirectory(path);
}

}  // namespace korvex
