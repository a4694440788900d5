/*
 * Redirects standard output by swapping the process's standard output handle for a file's;
 * redirect_ holds that file while the swap lasts, and Finish and the destructor both end it
 * through Restore.
 */
#include <windows.h>

#include <cstdio>

#include "base/unicode_windows.h"
#include "support/stdout_capture.h"

namespace korvex::testing {

StdoutCapture::StdoutCapture() : path_(dir_.Join("stdout.txt")) {
  std::fflush(stdout);
  HANDLE file = CreateFileW(Widen(path_).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << path_;
    return;
  }
  saved_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  redirect_ = reinterpret_cast<std::intptr_t>(file);
}

StdoutCapture::~StdoutCapture() { Restore(); }

void StdoutCapture::Restore() {
  // redirect_ marks an active capture, because GetStdHandle may itself return -1 as the value to
  // save; after Finish the destructor finds -1 here and does nothing.
  if (redirect_ == -1) return;
  std::fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(reinterpret_cast<HANDLE>(redirect_));
  redirect_ = -1;
}

std::string StdoutCapture::Finish() {
  Restore();
  return ReadWholeFile(path_).value_or("");
}

}  // namespace korvex::testing
