/*
 * Takes an exclusive, non-blocking lock on one byte of a file in the given directory and keeps it
 * for as long as the returned object owns the open handle. TryAcquire has three outcomes: an
 * engaged optional lets the caller go on, an empty one means the byte is locked through another
 * handle, and an error means the file could not be opened or locked.
 */
#include <windows.h>
#include <sddl.h>

#include "base/path.h"
#include "base/unicode_windows.h"
#include "install/install_dir.h"
#include "updater/pass_lock.h"

namespace korvex::updater {

struct PassLock::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);  // releases the lock
  }
};

PassLock::PassLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassLock::PassLock(PassLock&&) noexcept = default;
PassLock& PassLock::operator=(PassLock&&) noexcept = default;
PassLock::~PassLock() = default;

Result<std::optional<PassLock>> PassLock::TryAcquire(const std::string& dir) {
  const std::string path = JoinPath({dir, install::kPassLockFileName});
  // Made for SYSTEM and Administrators alone: a user who could open it for
  // reading could lock it too.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail(Error::Wrap("the pass lock's access rules", Error::System(GetLastError())));
  }
  SECURITY_ATTRIBUTES security{.nLength = sizeof(SECURITY_ATTRIBUTES),
                               .lpSecurityDescriptor = descriptor,
                               .bInheritHandle = FALSE};
  // Shared, so that a scanner reading it never looks like a second pass;
  // the byte range lock is what excludes.
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Saved before LocalFree, which may overwrite the thread's last error.
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    // The directory does not exist, so there is nothing to lock: the caller gets an engaged lock
    // whose Impl keeps INVALID_HANDLE_VALUE and closes nothing.
    if (code == ERROR_PATH_NOT_FOUND) return std::optional<PassLock>(PassLock(std::make_unique<Impl>()));
    return Fail(Error::Wrap("opening " + path, Error::System(code)));
  }
  auto impl = std::make_unique<Impl>();
  // Owned from here on, so the returns after a failed lock close the handle too.
  impl->file = file;
  // Offset 0 with a length of 1 locks the first byte, which Windows allows even in an empty file.
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD locked = GetLastError();
    if (locked == ERROR_LOCK_VIOLATION || locked == ERROR_IO_PENDING) return std::optional<PassLock>();
    return Fail(Error::Wrap("locking " + path, Error::System(locked)));
  }
  return std::optional<PassLock>(PassLock(std::move(impl)));
}

}  // namespace korvex::updater
