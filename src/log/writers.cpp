#include "log/writers.h"

#include <string>

#include "log/ansi.h"

namespace korvex::log {

Status StripColorWriter::Write(std::string_view bytes) {
  std::string plain;
  plain.reserve(bytes.size());
  (void)ScanAnsi(
      bytes,
      [&](std::string_view text) {
        plain += text;
        return true;
      },
      [](std::string_view, char) { return true; });
  if (!plain.empty()) Ignore(inner_->Write(plain), "a failed file write must not fail the entry's other sinks");
  return {};
}

Status CombinedWriter::Write(std::string_view bytes) {
  if (Status first = first_->Write(bytes); !first) return first;
  return second_->Write(bytes);
}

}  // namespace korvex::log
