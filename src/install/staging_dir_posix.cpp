#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/utf8_path.h"
#include "install/staging_dir.h"
#include "install/staging_dir_platform.h"

namespace korvex::install {

bool IsPlainDirectory(const std::string& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode);
}

namespace staging_platform {

Status RemoveOne(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(path), ec);  // a link as itself
  if (ec) return Fail("error removing " + path + ": " + ec.message());
  return {};
}

}  // namespace staging_platform
}  // namespace korvex::install
