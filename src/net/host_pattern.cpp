#include "net/host_pattern.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace korvex {
namespace {

constexpr char32_t kBadRune = 0xFFFD;

// One UTF-8 character at the front of text; 0 bytes taken for an invalid one.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kBadRune, 0};
  }
  if (text.size() < n) return {kBadRune, 0};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kBadRune, 0};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kBadRune, 0};
  return {r, n};
}

struct Token {
  enum class Kind { kLiteral, kAny, kStar, kClass } kind = Kind::kLiteral;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  [[nodiscard]] bool InClass(char32_t r) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (lo <= r && r <= hi);
    return in != negated;
  }
};

// One character of a bracket expression; nothing when it is missing, "-",
// "]", not UTF-8, or the last character of the pattern (no closing "]").
std::optional<char32_t> ClassRune(std::string_view& pattern) {
  if (pattern.empty() || pattern[0] == '-' || pattern[0] == ']') return std::nullopt;
  const auto [r, n] = DecodeRune(pattern);
  if (n == 0) return std::nullopt;
  pattern.remove_prefix(n);
  if (pattern.empty()) return std::nullopt;
  return r;
}

std::optional<std::vector<Token>> Compile(std::string_view pattern) {
  std::vector<Token> tokens;
  while (!pattern.empty()) {
    Token token;
    const char c = pattern[0];
    if (c == '*') {
      pattern.remove_prefix(1);
      token.kind = Token::Kind::kStar;
      // Consecutive stars match what one does.
      if (!tokens.empty() && tokens.back().kind == Token::Kind::kStar) continue;
    } else if (c == '?') {
      pattern.remove_prefix(1);
      token.kind = Token::Kind::kAny;
    } else if (c == '[') {
      pattern.remove_prefix(1);
      token.kind = Token::Kind::kClass;
      if (!pattern.empty() && pattern[0] == '^') {
        token.negated = true;
        pattern.remove_prefix(1);
      }
      for (;;) {
        if (!pattern.empty() && pattern[0] == ']' && !token.ranges.empty()) {
          pattern.remove_prefix(1);
          break;
        }
        const auto lo = ClassRune(pattern);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (pattern[0] == '-') {
          pattern.remove_prefix(1);
          const auto upper = ClassRune(pattern);
          if (!upper) return std::nullopt;
          hi = *upper;
        }
        token.ranges.emplace_back(*lo, hi);
      }
    } else {
      const auto [r, n] = DecodeRune(pattern);
      if (n == 0) return std::nullopt;
      pattern.remove_prefix(n);
      token.rune = r;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

std::optional<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  const auto tokens = Compile(pattern);
  if (!tokens) return std::nullopt;
  const std::size_t end = tokens->size();
  // The set of pattern positions reached so far; a star's position stays
  // reached while it consumes, and reaching it reaches the next one too.
  std::vector<char> current(end + 1, 0);
  std::vector<char> next(end + 1, 0);
  auto close = [&](std::vector<char>& states) {
    for (std::size_t i = 0; i < end; ++i) {
      if (states[i] && (*tokens)[i].kind == Token::Kind::kStar) states[i + 1] = 1;
    }
  };
  current[0] = 1;
  close(current);
  while (!name.empty()) {
    auto [r, n] = DecodeRune(name);
    if (n == 0) n = 1;  // an invalid byte is one unknown character
    name.remove_prefix(n);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < end; ++i) {
      if (!current[i]) continue;
      const Token& token = (*tokens)[i];
      switch (token.kind) {
        case Token::Kind::kStar:
          if (r != U'\\') next[i] = 1;
          break;
        case Token::Kind::kAny:
          if (r != U'\\') next[i + 1] = 1;
          break;
        case Token::Kind::kLiteral:
          if (r == token.rune) next[i + 1] = 1;
          break;
        case Token::Kind::kClass:
          if (token.InClass(r)) next[i + 1] = 1;
          break;
      }
    }
    close(next);
    for (char s : next) any = any || s;
    if (!any) return false;
    current.swap(next);
  }
  return current[end] != 0;
}

}  // namespace korvex
