// A fresh directory for one test, and whole-file helpers for test data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvex::testing {

// Creates a directory of a unique name under the system's temporary
// directory (on Windows the Windows temp path) and removes it with all its
// contents at the end. A failure to create it fails the running test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's full path, UTF-8, without a trailing separator.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of an entry in it (platform join).
  [[nodiscard]] std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Writes the bytes as the whole file (no line-end translation).
::testing::AssertionResult WriteWholeFile(const std::string& path, std::string_view content);
// The file's bytes, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace korvex::testing
