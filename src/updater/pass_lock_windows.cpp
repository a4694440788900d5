#include <windows.h>
#include <sddl.h>

#include "base/unicode_windows.h"
#include "updater/pass_lock.h"

namespace korvex::updater {

struct PassLock::Impl {
  HANDLE mutex = nullptr;
  ~Impl() {
    if (mutex != nullptr) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }
};

PassLock::PassLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassLock::PassLock(PassLock&&) noexcept = default;
PassLock& PassLock::operator=(PassLock&&) noexcept = default;
PassLock::~PassLock() = default;

Result<std::optional<PassLock>> PassLock::TryAcquire(const std::string&) {
  // The service (LocalSystem) and an administrator's console run must both
  // be able to take it, whichever made it first.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail(Error::Wrap("the pass mutex's access rules", Error::System(GetLastError())));
  }
  SECURITY_ATTRIBUTES security{.nLength = sizeof(SECURITY_ATTRIBUTES),
                               .lpSecurityDescriptor = descriptor,
                               .bInheritHandle = FALSE};
  HANDLE mutex = CreateMutexW(&security, FALSE, Widen(kPassMutexName).c_str());
  const DWORD created = GetLastError();
  LocalFree(descriptor);
  SetLastError(created);
  if (mutex == nullptr) return Fail(Error::Wrap("creating the pass mutex", Error::System(GetLastError())));
  // An abandoned mutex (its holder was killed) is ours now, as it should be.
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    CloseHandle(mutex);
    return std::optional<PassLock>();
  }
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD code = GetLastError();
    CloseHandle(mutex);
    return Fail(Error::Wrap("waiting for the pass mutex", Error::System(code)));
  }
  auto impl = std::make_unique<Impl>();
  impl->mutex = mutex;
  return std::optional<PassLock>(PassLock(std::move(impl)));
}

}  // namespace korvex::updater
