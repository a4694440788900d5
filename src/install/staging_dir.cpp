#include "install/staging_dir.h"

#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "base/path.h"
#include "base/utf8_path.h"

namespace korvex::install {

std::string StagingDirOf(std::string_view dir) { return JoinPath({dir, kStagingDirName}); }

Result<std::string> ClearStagingDir(std::string_view dir) {
  const std::string staging = StagingDirOf(dir);
  std::error_code ec;
  // Links inside are removed, never followed.
  std::filesystem::remove_all(PathFromUtf8(staging), ec);
  if (ec) return Fail("error clearing " + staging + ": " + ec.message());
  if (auto made = MakeDirectories(staging); !made) {
    return Fail(Error::Wrap("error making " + staging, made.error()));
  }
  return staging;
}

}  // namespace korvex::install
