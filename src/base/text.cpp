/*
 * Renders raw bytes as text fit for a message, and does small ASCII-only clean-ups. Quoting walks
 * the input once: ASCII bytes are escaped or copied one at a time, while higher bytes go through
 * the decoder, whose returned length decides how far the walk moves on.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>

namespace korvex {
namespace {

void AppendHexByte(std::string& out, unsigned char c) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
  out += buffer;
}

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when invalid.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& rune) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  std::uint32_t min = 0;
  // C0 and C1 are refused as lead bytes because they could only spell values below 0x80; F5 and
  // above would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; rune = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; rune = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; rune = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i + k) & 0x3F);
  }
  // The minimum for each length rejects overlong forms: E0 80 AF decodes to 0x2F, which is below
  // 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) AppendHexByte(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    const std::size_t len = DecodeUtf8(text, i, rune);
    if (len == 0) {
      // Only the one bad byte is escaped and decoding resumes at the next, so E2 82 41 gives
      // \xe2\x82A.
      AppendHexByte(out, c);
      ++i;
    } else if (rune < 0xA0) {  // C1 controls are not printable
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(rune));
      out += buffer;
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += "\"";
  return out;
}

// Since items are quoted, a blank inside one cannot be taken for the separator. An empty list
// gives [].
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += Quote(items[i]);
  }
  out += "]";
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The result is a view into the caller's bytes, so it must not outlive them.
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvex
