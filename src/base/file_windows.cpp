/*
 * Deletes a file through the wide-character API, reporting failure by its Windows error number.
 */
#include <windows.h>

#include "base/file.h"
#include "base/unicode_windows.h"

namespace korvex {

Status RemoveFile(const std::string& path) {
  if (DeleteFileW(Widen(path).c_str())) return {};
  return Fail(Error::System(GetLastError()));
}

}  // namespace korvex
