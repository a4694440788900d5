/*
 * Redirects standard output by changing what descriptor 1 refers to, with the original kept as a
 * duplicate in saved_; Finish and the destructor both put it back through Restore.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/stdout_capture.h"

namespace korvex::testing {

StdoutCapture::StdoutCapture() : path_(dir_.Join("stdout.txt")) {
  std::fflush(stdout);
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) {
    ADD_FAILURE() << "cannot create " << path_;
    return;
  }
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  redirect_ = STDOUT_FILENO;
}

StdoutCapture::~StdoutCapture() { Restore(); }

void StdoutCapture::Restore() {
  // saved_ is -1 after a restore or a failed open, so a further call does nothing.
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(static_cast<int>(saved_), STDOUT_FILENO);
  ::close(static_cast<int>(saved_));
  saved_ = -1;
}

std::string StdoutCapture::Finish() {
  Restore();
  return ReadWholeFile(path_).value_or("");
}

}  // namespace korvex::testing
