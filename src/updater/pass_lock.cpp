#include "updater/pass_lock.h"

#include "base/file_io.h"
#include "base/path.h"
#include "install/install_dir.h"

namespace korvex::updater {

// The open lock file, or nothing when there was no directory to lock.
struct PassLock::Impl {
  std::optional<File> file;  // closing it releases the lock
};

PassLock::PassLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassLock::PassLock(PassLock&&) noexcept = default;
PassLock& PassLock::operator=(PassLock&&) noexcept = default;
PassLock::~PassLock() = default;

Result<std::optional<PassLock>> PassLock::TryAcquire(const std::string& dir) {
  auto impl = std::make_unique<Impl>();
  // No directory, or a file in its place, holds nothing anyone works on.
  Result<FileStat> there = StatPath(dir);
  if (there && !there->directory) return std::optional<PassLock>(PassLock(std::move(impl)));
  const std::string path = JoinPath({dir, install::kPassLockFileName});
  // A private file of its own: a user who could open it could lock it too.
  // The system drops the lock with its holder.
  Result<File> file = File::Open(path, File::Mode::kLock);
  if (!file) {
    if (IsMissingFile(file.error())) return std::optional<PassLock>(PassLock(std::move(impl)));
    return Fail(file.error());
  }
  Result<bool> locked = file->TryLock();
  if (!locked) return Fail(locked.error());
  if (!*locked) return std::optional<PassLock>();
  impl->file = std::move(*file);
  return std::optional<PassLock>(PassLock(std::move(impl)));
}

}  // namespace korvex::updater
