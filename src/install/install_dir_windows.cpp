#include <windows.h>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"
#include "install/install_dir.h"

namespace korvex::install {

Status CheckReplaceable(const std::string& path) {
  // DELETE access is what a rename asks for: an open that shares no
  // deletion keeps it, and so this open, from happening.
  UniqueHandleW file(CreateFileW(Widen(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr));
  if (file.get() != INVALID_HANDLE_VALUE) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) {
    return Fail(Error::Wrap(path + " is open in another process without delete sharing; the update waits for the "
                                   "next try",
                            Error::System(code))
                    .In(ErrorCategory::kTransient));
  }
  return Fail(Error::Wrap("cannot tell whether " + path + " can be replaced", Error::System(code)));
}

}  // namespace korvex::install
