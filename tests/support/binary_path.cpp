/*
 * Finds programs built beside the running test executable by taking the directory of its own path.
 */
#include "support/binary_path.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/self.h"
#include "base/utf8_path.h"

namespace korvex::testing {

std::string BinaryPath(std::string_view name) {
  const auto self = ExecutablePath();
  if (!self) {
    ADD_FAILURE() << "own executable: " << self.error().message();
    // The failure is already recorded; the bare name lets the caller go on.
    return std::string(name);
  }
  const std::string dir = Utf8FromPath(PathFromUtf8(*self).parent_path());
  return JoinPath({dir, std::string(name) + std::string(ExecutableSuffix())});
}

}  // namespace korvex::testing
