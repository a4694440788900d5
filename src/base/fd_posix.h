// Owner of a POSIX file descriptor.
#pragma once

#include <unistd.h>

#include "base/unique_handle.h"

namespace korvex {

struct FdTraits {
  static int Invalid() { return -1; }
  static void Close(int fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<int, FdTraits>;

}  // namespace korvex
