// Runs the real updater executable, built beside the tests, as a child
// process and hands back what it did.
#pragma once

#include <string>
#include <vector>

namespace korvex::testing {

struct UpdaterRun {
  int status = -1;      // exit status; -1 when it could not be started
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error
  std::string failure;  // why it could not be started or waited for
};

// Runs the updater with the arguments in the caller's working directory.
[[nodiscard]] UpdaterRun RunUpdater(const std::vector<std::string>& args);
// The same with a copy of it (or another program) at `program`.
[[nodiscard]] UpdaterRun RunUpdaterFrom(const std::string& program, const std::vector<std::string>& args);

// Copies the updater built beside the tests to `path`, runnable.
[[nodiscard]] bool CopyUpdaterTo(const std::string& path);

// The lines of a text, without their line feeds; a final line feed does not
// make an empty last line.
[[nodiscard]] std::vector<std::string> Lines(const std::string& text);

}  // namespace korvex::testing
