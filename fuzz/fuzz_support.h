// Shared by the fuzz targets: property checks that stop the run with a
// message, and splitting one input into several texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::fuzz {

// A broken property is a finding like a crash: libFuzzer keeps the input.
#define KORVEX_FUZZ_CHECK(condition, ...)                                          \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, \
                   #condition);                                                    \
      std::fprintf(stderr, __VA_ARGS__);                                           \
      std::fputc('\n', stderr);                                                    \
      std::abort();                                                                \
    }                                                                              \
  } while (false)

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each separator byte into at most `count` pieces (the last
// keeps any further separators); missing pieces are empty.
inline std::vector<std::string_view> Split(std::string_view text, char separator, std::size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < count) {
    const std::size_t cut = text.find(separator);
    if (cut == std::string_view::npos) break;
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  pieces.push_back(text);
  pieces.resize(count);
  return pieces;
}

// Text safe to print inside a message: bytes outside printable ASCII as \xNN.
inline std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace korvex::fuzz
