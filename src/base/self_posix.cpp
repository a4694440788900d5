/*
 * Asks /proc for the executable's path and writes byte strings to the standard descriptors, with
 * one loop over write(2) serving both output and error.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/self.h"

namespace korvex {

Result<std::string> ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Fail("/proc/self/exe: " + std::string(std::strerror(errno)));
    // A result shorter than the buffer is whole. One that fills it, 256 of 256 bytes, may have
    // been cut, so it is read again with 512.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    // Possibly truncated: readlink does not say.
    path.resize(path.size() * 2);
  }
}

std::string_view ExecutableSuffix() { return ""; }

void RestrictLibrarySearch() {}

namespace {

Status WriteStandard(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("standard stream: " + std::string(std::strerror(errno)));
    }
    // write may take fewer bytes than offered; only the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteStdout(std::string_view bytes) { return WriteStandard(STDOUT_FILENO, bytes); }
Status WriteStderr(std::string_view bytes) { return WriteStandard(STDERR_FILENO, bytes); }

}  // namespace korvex
