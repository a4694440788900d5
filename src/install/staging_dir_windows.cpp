#include <windows.h>

#include "base/unicode_windows.h"
#include "install/staging_dir.h"
#include "install/staging_dir_platform.h"

namespace korvex::install {

bool IsPlainDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

namespace staging_platform {

Status RemoveOne(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(Error::Wrap("error removing " + path, Error::System(GetLastError())));
  }
  // RemoveDirectoryW takes a directory's link or junction as itself. Wine
  // takes a link in its drives for what it leads to: a full folder there is
  // refused, and nothing through the link is removed.
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(wide.c_str())
                                                                     : DeleteFileW(wide.c_str());
  if (!removed) return Fail(Error::Wrap("error removing " + path, Error::System(GetLastError())));
  return {};
}

}  // namespace staging_platform
}  // namespace korvex::install
