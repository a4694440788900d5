// Sends the process's standard output (descriptor 1, or the standard output
// handle on Windows) to a file until Finish, which puts it back and returns
// what was written there. C stdio buffers are flushed on both ends.
#pragma once

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace korvex::testing {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // restores standard output if Finish was not called
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Anything that keeps the redirected stream (a console writer made
  // meanwhile) must be gone before this is called.
  [[nodiscard]] std::string Finish();

 private:
  void Restore();  // platform file

  TempDir dir_;
  std::string path_;
  std::intptr_t saved_ = -1;     // the original stream
  std::intptr_t redirect_ = -1;  // the file it points to meanwhile
};

}  // namespace korvex::testing
