// Splitting output into plain text and ANSI escape sequences. One rule for
// every consumer: an escape sequence is ESC "[" and everything up to and
// including the next ASCII letter or "@"; ESC followed by anything else is
// dropped together with that next byte; an unfinished sequence at the end is
// dropped. Text is handed over in runs that end at each escape character.
#pragma once

#include <string_view>

namespace korvex::log {

inline constexpr char kEscape = '\x1b';

[[nodiscard]] constexpr bool IsEscapeFinal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@';
}

// Calls on_text(run) for each non-empty run of text and
// on_escape(parameters, final) for each complete ESC "[" sequence, in order.
// Either callback returns false to stop; ScanAnsi then returns false.
template <typename OnText, typename OnEscape>
bool ScanAnsi(std::string_view bytes, OnText&& on_text, OnEscape&& on_escape) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != kEscape) {
      ++i;
      continue;
    }
    if (i > start && !on_text(bytes.substr(start, i - start))) return false;
    if (i + 1 >= bytes.size()) return true;
    if (bytes[i + 1] != '[') {
      i += 2;
      start = i;
      continue;
    }
    std::size_t end = i + 2;
    while (end < bytes.size() && !IsEscapeFinal(bytes[end])) ++end;
    if (end >= bytes.size()) return true;
    if (!on_escape(bytes.substr(i + 2, end - i - 2), bytes[end])) return false;
    i = end + 1;
    start = i;
  }
  if (start < bytes.size()) return on_text(bytes.substr(start));
  return true;
}

}  // namespace korvex::log
