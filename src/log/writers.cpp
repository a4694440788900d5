#include "log/writers.h"

#include "log/ansi.h"

namespace korvex::log {

Status StripColorWriter::Write(std::string_view bytes) {
  (void)ScanAnsi(
      bytes, [&](std::string_view text) { return inner_->Write(text).has_value(); },
      [](std::string_view, char) { return true; });
  return {};
}

Status CombinedWriter::Write(std::string_view bytes) {
  if (Status first = first_->Write(bytes); !first) return first;
  return second_->Write(bytes);
}

}  // namespace korvex::log
