#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "install/install_dir.h"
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
  const std::string path = JoinPath({dir, install::kPassLockFileName});
  auto impl = std::make_unique<Impl>();
  // Never through a link: the lock is this file in this directory.
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (impl->fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<PassLock>(PassLock(std::move(impl)));
    return Fail("opening " + path + ": " + std::strerror(errno));
  }
  // flock belongs to the open file: the system drops it with the process.
  if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<PassLock>();
    return Fail("locking " + path + ": " + std::strerror(errno));
  }
  return std::optional<PassLock>(PassLock(std::move(impl)));
}

}  // namespace korvex::updater
