#include "base/strings.h"

#include <cstdint>
#include <cstdio>

namespace korvex {
namespace {

// A byte needs at most two hex digits, so the longest result is four characters and the
// terminator, within the 8 bytes.
void AppendHexByte(std::string& out, unsigned char c) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
  out += buffer;
}

// Appends the text with its controls (and, when quoting, its quotes and
// backslashes) escaped.
void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += quoting ? "\\\"" : "\""; break;
        case '\\': out += quoting ? "\\\\" : "\\"; break;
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
    const auto [code_point, len] = DecodeUtf8(text.substr(i));
    if (len == 0) {
      AppendHexByte(out, c);
      ++i;
    } else if (code_point < 0xA0) {  // C1 controls are not printable
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code_point));
      out += buffer;
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, /*quoting=*/true);
  out += "\"";
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, /*quoting=*/false);
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += Quote(items[i]);
  }
  out += "]";
  return out;
}

std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  const std::string_view* next = values.begin();
  std::size_t start = 0;
  for (std::size_t at = pattern.find("%s"); at != std::string_view::npos && next != values.end();
       at = pattern.find("%s", start)) {
    out += pattern.substr(start, at - start);
    out += *next++;
    start = at + 2;
  }
  out += pattern.substr(start);
  return out;
}

Utf8Char DecodeUtf8(std::string_view text) {
  constexpr Utf8Char kInvalid{U'\uFFFD', 0};
  if (text.empty()) return kInvalid;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t least = 0;  // below it the sequence is overlong
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so two-byte
  // leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, least = 0x10000;
  } else {
    return kInvalid;
  }
  // Checked before the loop, which reads text[k] up to length - 1.
  if (text.size() < length) return kInvalid;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 is overlong, ED A0 80 gives the surrogate
  // 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
  if (code_point < least || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return kInvalid;
  return {code_point, length};
}

std::string_view TrimSpace(std::string_view text) {
  // Compared directly rather than with isspace, which follows the C locale and is undefined for
  // negative char values.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // Picks the char overload from the header, so this is no recursion.
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace korvex
