#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "install/install_dir.h"

namespace korvex::install {

Status CheckReplaceable(const std::string& path) {
  // A rename never waits for a process that holds the file open.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return Fail("cannot tell whether " + path + " can be replaced: " + std::strerror(errno));
}

}  // namespace korvex::install
