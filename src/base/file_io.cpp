/*
 * Builds the recursive directory creation and the bounded whole-file read on top of the platform's
 * file calls.
 */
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
  // Parents come first: "/a/b" needs "/a". The root is its own parent, so without the comparison a
  // failed stat of "/" would recurse forever.
  if (!parent.empty() && parent != path) {
    if (Status made = MakeDirectories(parent); !made) return made;
  }
  return MakeDirectory(path);
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return Fail(file.error());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return bytes;
    // Checked before appending, so the result never exceeds the limit; with a limit of 10, ten
    // bytes pass and an eleventh fails.
    if (bytes.size() + *n > limit) return Fail(path + " is larger than " + std::to_string(limit) + " bytes");
    bytes.append(buffer, *n);
  }
}

}  // namespace korvex
