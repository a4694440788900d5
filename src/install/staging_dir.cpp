#include "install/staging_dir.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/utf8_path.h"

namespace korvex::install {

namespace fs = std::filesystem;

std::string StagingDirOf(std::string_view dir) { return JoinPath({dir, kStagingDirName}); }

std::string KeptDirOf(std::string_view dir) { return JoinPath({StagingDirOf(dir), kKeptDirName}); }

Result<std::string> ClearStagingDir(std::string_view dir) {
  const std::string staging = StagingDirOf(dir);
  const fs::path root = PathFromUtf8(staging);
  std::error_code ec;
  // Links are removed, never followed: a link in the folder's place goes
  // whole, one inside it as itself.
  if (!fs::is_directory(fs::symlink_status(root, ec))) fs::remove_all(root, ec);
  if (ec) return Fail("error clearing " + staging + ": " + ec.message());
  if (auto made = MakeDirectories(staging); !made) {
    return Fail(Error::Wrap("error making " + staging, made.error()));
  }
  // Listed first: entries removed during a walk may or may not be met.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The release kept ahead is judged again before it is used.
    if (it->path().filename() == PathFromUtf8(kKeptDirName) && fs::is_directory(it->symlink_status())) continue;
    leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    if (!ec) fs::remove_all(leftover, ec);
  }
  if (ec) return Fail("error clearing " + staging + ": " + ec.message());
  return staging;
}

}  // namespace korvex::install
