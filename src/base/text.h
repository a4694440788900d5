// Small text helpers shared by the log layout and messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Double-quoted with backslash escapes: the "%q" form of messages.
[[nodiscard]] std::string Quote(std::string_view text);
// ["a" "b"]: a list of texts as quoted items in square brackets.
[[nodiscard]] std::string QuoteList(const std::vector<std::string>& items);

// The text without the white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) around it.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);
// The text with ASCII capitals made small; other bytes unchanged.
[[nodiscard]] std::string AsciiLower(std::string_view text);

}  // namespace korvex
