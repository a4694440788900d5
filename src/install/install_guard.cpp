#include "install/install_guard.h"

#include "base/file_io.h"

namespace korvex::install {

Status CheckGuarded(const std::string& dir, const std::string& program) {
  // A missing directory is made by the download, guarded.
  if (auto stat = StatPath(dir); stat && !stat->exists) return {};
  if (auto guarded = CheckWritableOnlyBySystem(dir); !guarded) return guarded;
  if (auto stat = StatPath(program); stat && !stat->exists) return {};
  return CheckWritableOnlyBySystem(program);
}

}  // namespace korvex::install
