#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install/install_guard.h"

namespace korvex::install {

Status CheckWritableOnlyBySystem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("cannot read who may write " + path + ": " + std::strerror(errno));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(path + " can be written by its owner, user " + std::to_string(st.st_uid));
  }
  // Group write is left alone: with per-user groups it is the owner's own.
  if (st.st_mode & S_IWOTH) return Fail(path + " can be written by everyone");
  return {};
}

}  // namespace korvex::install
