#include "release_tool/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvex::release_tool {
namespace {

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Status CreatePrivateFile(const std::string& path, std::string_view bytes) {
  // O_EXCL also refuses a dangling link at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(path + " exists already; it is never overwritten");
    return Fail(Errno("cannot create " + path));
  }
  Status written;
  // The umask may only narrow 0600; fchmod makes it exactly that.
  if (::fchmod(fd, 0600) != 0) written = Fail(Errno("cannot set the mode of " + path));
  std::size_t done = 0;
  while (written && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = Fail(Errno("cannot write " + path));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written && ::fsync(fd) != 0) written = Fail(Errno("cannot write " + path));
  if (::close(fd) != 0 && written) written = Fail(Errno("cannot write " + path));
  if (!written) ::unlink(path.c_str());
  return written;
}

}  // namespace korvex::release_tool
