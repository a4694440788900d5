// UTF-8 text <-> std::filesystem::path. The narrow constructor of path reads
// the ANSI code page on Windows, so every conversion goes through char8_t.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvex {

[[nodiscard]] inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  std::u8string text;
  text.reserve(utf8.size());
  for (char c : utf8) text.push_back(static_cast<char8_t>(c));
  return std::filesystem::path(text);
}

[[nodiscard]] inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  std::string out;
  out.reserve(text.size());
  for (char8_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace korvex
