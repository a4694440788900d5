/*
 * Matches a name against a wildcard pattern without backtracking. Compile first turns the whole
 * pattern into tokens, so a malformed one gives no answer whatever the name is. MatchPattern then
 * reads the name once, carrying the set of token positions that the text so far can have reached;
 * the name matches when the position after the last token is in the set at the end.
 */
#include "net/host_pattern.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace korvex::net {
namespace {

struct Token {
  enum class Kind { kLiteral, kAny, kStar, kClass } kind = Kind::kLiteral;
  char32_t character = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  // A range with lo above hi, as from "[z-a]", contains nothing, so a negated class made of it
  // accepts every character.
  [[nodiscard]] bool InClass(char32_t r) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (lo <= r && r <= hi);
    return in != negated;
  }
};

// One character of a bracket expression; nothing when it is missing, "-",
// "]", not UTF-8, or the last character of the pattern (no closing "]").
std::optional<char32_t> ClassCharacter(std::string_view& pattern) {
  if (pattern.empty() || pattern[0] == '-' || pattern[0] == ']') return std::nullopt;
  const auto [r, n] = DecodeUtf8(pattern);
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
        // The "]" closes the class only after a first range, which makes "[]" and "[^]" malformed.
        if (!pattern.empty() && pattern[0] == ']' && !token.ranges.empty()) {
          pattern.remove_prefix(1);
          break;
        }
        const auto lo = ClassCharacter(pattern);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        // Reading pattern[0] stays within bounds: ClassCharacter gives a value only while text
        // remains after it.
        if (pattern[0] == '-') {
          pattern.remove_prefix(1);
          const auto upper = ClassCharacter(pattern);
          if (!upper) return std::nullopt;
          hi = *upper;
        }
        token.ranges.emplace_back(*lo, hi);
      }
    } else {
      const auto [r, n] = DecodeUtf8(pattern);
      if (n == 0) return std::nullopt;
      pattern.remove_prefix(n);
      token.character = r;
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
  // One pass from left to right suffices, as a star reaches just the position to its right.
  auto close = [&](std::vector<char>& states) {
    for (std::size_t i = 0; i < end; ++i) {
      if (states[i] && (*tokens)[i].kind == Token::Kind::kStar) states[i + 1] = 1;
    }
  };
  current[0] = 1;
  close(current);
  while (!name.empty()) {
    auto [r, n] = DecodeUtf8(name);
    if (n == 0) n = 1;  // an invalid byte is one unknown character
    name.remove_prefix(n);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    // Position end has no token, so a full match reached earlier is dropped when more characters
    // follow: "ab" fails on "abc".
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
          if (r == token.character) next[i + 1] = 1;
          break;
        case Token::Kind::kClass:
          // Unlike "*" and "?", a class can take a backslash: "[^a]" matches one.
          if (token.InClass(r)) next[i + 1] = 1;
          break;
      }
    }
    close(next);
    for (char s : next) any = any || s;
    if (!any) return false;
    current.swap(next);
  }
  // For "a*c" and "abc" the set goes {0}, {1, 2}, {1, 2}, {1, 2, 3}; 3 is the end, so they match.
  return current[end] != 0;
}

}  // namespace korvex::net
