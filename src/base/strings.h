// Text helpers: quoting for messages, trimming and ASCII letter case. Every
// rule here is the ASCII one: none depends on the C locale.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Double-quoted with backslash escapes: the "%q" form of messages.
[[nodiscard]] std::string Quote(std::string_view text);
// The text with its control characters escaped as Quote escapes them
// ("\n", "\x1b", "\u009b"; a byte that is no UTF-8 as "\xff"), and nothing
// else changed: no quotes around it, quotes and backslashes as they are.
// Text from outside so reaches a log line or the event log without
// beginning a line of its own or sending a console a sequence.
[[nodiscard]] std::string EscapeControls(std::string_view text);
// ["a" "b"]: a list of texts as quoted items in square brackets.
[[nodiscard]] std::string QuoteList(const std::vector<std::string>& items);

// The pattern with each "%s", in order, replaced by the next value; values
// are not searched again, and a "%s" past the last value stays as it is.
// How the fixed messages of the contract headers are filled.
[[nodiscard]] std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> values);

// One UTF-8 character at the front of a text: its code point and its length
// in bytes. An empty text and an invalid, truncated, overlong or surrogate
// sequence give U+FFFD with length 0.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
[[nodiscard]] Utf8Char DecodeUtf8(std::string_view text);

// The text without the white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) around it.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);
// The text without the blanks and tabs around it: HTTP's optional white
// space, which leaves a stray line break visible.
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);

// The letter with an ASCII capital made small; other bytes unchanged.
[[nodiscard]] constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with ASCII capitals made small; other bytes unchanged.
[[nodiscard]] std::string AsciiLower(std::string_view text);
// The value of a hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with ASCII small letters made capital; other bytes unchanged.
[[nodiscard]] std::string AsciiUpper(std::string_view text);
// Equal but for the letter case of ASCII letters.
[[nodiscard]] bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace korvex
