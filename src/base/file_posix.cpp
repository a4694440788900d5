/*
 * Deletes a file with unlink, mapping a missing file and denied access to shared error codes and
 * describing other failures in text.
 */
#include <cerrno>
#include <unistd.h>
#include <cstring>

#include "base/file.h"

namespace korvex {

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return Fail(Error::System(kErrorFileNotFound));
  if (err == EACCES || err == EPERM) return Fail(Error::System(kErrorAccessDenied));
  return Fail(std::string("remove ") + path + ": " + std::strerror(err));
}

}  // namespace korvex
