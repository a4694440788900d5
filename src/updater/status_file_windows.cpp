#include "updater/status_file.h"

#include "base/file_security_windows.h"

namespace korvex::updater {

Status LetEveryAccountRead(const std::string& path) {
  if (Status set = SetFileAccess(path, FileAccess::kReadableByAll); !set) {
    return Fail(Error::Wrap("cannot let every account read " + path, set.error()));
  }
  return {};
}

}  // namespace korvex::updater
