/*
 * Uses chmod, which the umask does not narrow, and reports failure with errno's text.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/open_access.h"

namespace korvex::testing {

Status OpenToEveryone(const std::string& path) {
  if (::chmod(path.c_str(), 0777) != 0) return Fail("chmod " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace korvex::testing
