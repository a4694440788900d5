#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/pass_lock.h"

namespace korvex::updater {

struct PassLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // releases the lock
  }
};

PassLock::PassLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassLock::PassLock(PassLock&&) noexcept = default;
PassLock& PassLock::operator=(PassLock&&) noexcept = default;
PassLock::~PassLock() = default;

Result<std::optional<PassLock>> PassLock::TryAcquire(const std::string& dir) {
  // The directory itself is locked: no file is left behind.
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->fd < 0) {
    // No directory, nothing anyone works on yet: the pass goes ahead.
    if (errno == ENOENT) return std::optional<PassLock>(PassLock(std::move(impl)));
    return Fail("opening " + dir + ": " + std::strerror(errno));
  }
  // flock belongs to the open file: the system drops it with the process.
  if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<PassLock>();
    return Fail("locking " + dir + ": " + std::strerror(errno));
  }
  return std::optional<PassLock>(PassLock(std::move(impl)));
}

}  // namespace korvex::updater
