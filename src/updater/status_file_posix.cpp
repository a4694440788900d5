#include <sys/stat.h>

#include <cerrno>

#include "updater/status_file.h"

namespace korvex::updater {

Status LetEveryAccountRead(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || ::chmod(path.c_str(), info.st_mode | S_IRUSR | S_IRGRP | S_IROTH) != 0) {
    return Fail(Error::Wrap("cannot let every account read " + path, Error::System(static_cast<std::uint32_t>(errno))));
  }
  return {};
}

}  // namespace korvex::updater
