#include "install/staging_dir.h"

#include "base/file_io.h"
#include "base/path.h"
#include "install/staging_dir_platform.h"

namespace korvex::install {

std::string StagingDirOf(std::string_view dir) { return JoinPath({dir, kStagingDirName}); }

std::string KeptDirOf(std::string_view dir) { return JoinPath({StagingDirOf(dir), kKeptDirName}); }

Status RemoveTree(const std::string& path) {
  if (IsPlainDirectory(path)) {
    auto entries = ListDirectory(path);
    if (!entries) return Fail(entries.error());
    for (const DirEntry& entry : *entries) {
      if (auto removed = RemoveTree(JoinPath({path, entry.name})); !removed) return removed;
    }
  }
  return staging_platform::RemoveOne(path);
}

Result<std::string> ClearStagingDir(std::string_view dir) {
  const std::string staging = StagingDirOf(dir);
  // A file or a link in the folder's place goes, as itself.
  if (!IsPlainDirectory(staging)) {
    if (auto removed = RemoveTree(staging); !removed && !removed.error().IsNotFound()) {
      return Fail(Error::Wrap("error clearing " + staging, removed.error()));
    }
  }
  if (auto made = MakeDirectories(staging); !made) {
    return Fail(Error::Wrap("error making " + staging, made.error()));
  }
  auto entries = ListDirectory(staging);
  if (!entries) return Fail(Error::Wrap("error clearing " + staging, entries.error()));
  for (const DirEntry& entry : *entries) {
    const std::string path = JoinPath({staging, entry.name});
    // The release kept ahead is judged again before it is used.
    if (entry.name == kKeptDirName && IsPlainDirectory(path)) continue;
    if (auto removed = RemoveTree(path); !removed) {
      return Fail(Error::Wrap("error clearing " + staging, removed.error()));
    }
  }
  return staging;
}

}  // namespace korvex::install
