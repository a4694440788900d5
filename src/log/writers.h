// Writer stages between the logger and its sinks.
#pragma once

#include <memory>

#include "log/logger.h"

namespace korvex::log {

// Removes escape sequences and hands what is left of an entry to the wrapped
// writer in one write (none when nothing is left), so that a file shared by
// processes gets each entry whole. Always reports success: a log file that
// cannot be written must not keep the entry from the console.
class StripColorWriter final : public Writer {
 public:
  explicit StripColorWriter(std::unique_ptr<Writer> inner) : inner_(std::move(inner)) {}
  Status Write(std::string_view bytes) override;

 private:
  std::unique_ptr<Writer> inner_;
};

// Writes to the first writer and, only when that succeeded, to the second.
class CombinedWriter final : public Writer {
 public:
  CombinedWriter(std::unique_ptr<Writer> first, std::unique_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Status Write(std::string_view bytes) override;

 private:
  std::unique_ptr<Writer> first_;
  std::unique_ptr<Writer> second_;
};

}  // namespace korvex::log
