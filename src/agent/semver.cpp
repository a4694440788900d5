/*
 * Checks and orders versions such as "v1.2.3-rc.1+b7" by semantic-versioning precedence. Parse
 * cuts the text into views, and CompareVersions compares the three numbers, then the pre-release
 * parts. Numbers stay digit strings, so their length cannot overflow anything. Build metadata is
 * checked but not kept, so it never affects the order.
 */
#include "agent/semver.h"

#include <optional>
#include <string_view>
#include <vector>

namespace korvex::agent {
namespace {

// The views point into the parsed text, which must outlive this.
struct Parsed {
  std::string_view numbers[3] = {"0", "0", "0"};
  std::vector<std::string_view> prerelease;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for empty text; SplitIdentifiers lets no empty identifier through.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Takes a number without a leading zero off the front.
std::optional<std::string_view> TakeNumber(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && IsDigit(text[end])) ++end;
  // "0" passes, "01" does not.
  if (end == 0 || (end > 1 && text[0] == '0')) return std::nullopt;
  const std::string_view number = text.substr(0, end);
  text.remove_prefix(end);
  return number;
}

// Dot-separated, non-empty identifiers; numeric ones of a pre-release part
// must not have a leading zero.
std::optional<std::vector<std::string_view>> SplitIdentifiers(std::string_view text, bool numeric_rule) {
  std::vector<std::string_view> identifiers;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view identifier = text.substr(0, dot);
    if (identifier.empty()) return std::nullopt;
    for (char c : identifier) {
      if (!IsIdentifierChar(c)) return std::nullopt;
    }
    // "-01" is refused, while "-0", "-0a" and the build part "+01" pass.
    if (numeric_rule && identifier.size() > 1 && identifier[0] == '0' && AllDigits(identifier)) return std::nullopt;
    identifiers.push_back(identifier);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

std::optional<Parsed> Parse(std::string_view text) {
  if (text.empty() || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  Parsed parsed;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // "v1" equals "v1.0.0", but "v1-rc" is refused: a suffix needs all three numbers.
      if (text.empty()) return parsed;  // a short form: the rest are 0
      if (text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    auto number = TakeNumber(text);
    if (!number) return std::nullopt;
    parsed.numbers[i] = *number;
  }
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    // The build part is split off first, as "+" is not an identifier character.
    const std::size_t plus = text.find('+');
    auto identifiers = SplitIdentifiers(text.substr(0, plus), true);
    if (!identifiers) return std::nullopt;
    parsed.prerelease = std::move(*identifiers);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus);
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!SplitIdentifiers(text, false)) return std::nullopt;
    text = {};
  }
  if (!text.empty()) return std::nullopt;
  return parsed;
}

int Sign(int value) { return (value > 0) - (value < 0); }

// Digit strings without leading zeros: the longer is larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  // "10" beats "9" by length; equal lengths compare correctly as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = AllDigits(a);
  const bool b_numeric = AllDigits(b);
  if (a_numeric && b_numeric) return CompareNumbers(a, b);
  // A numeric identifier ranks below one with letters: "-1" before "-a".
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

bool IsValidVersion(std::string_view text) { return Parse(text).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  const auto left = Parse(a);
  const auto right = Parse(b);
  // An invalid version ranks below a valid one, and two invalid ones are equal, so 0 means a match
  // only if one side is known to be valid.
  if (!left || !right) return left ? 1 : right ? -1 : 0;
  for (int i = 0; i < 3; ++i) {
    if (int order = CompareNumbers(left->numbers[i], right->numbers[i]); order != 0) return order;
  }
  const auto& x = left->prerelease;
  const auto& y = right->prerelease;
  // A release ranks above its own pre-releases: "v1.0.0-rc" before "v1.0.0".
  if (x.empty() || y.empty()) return x.empty() == y.empty() ? 0 : x.empty() ? 1 : -1;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (int order = CompareIdentifiers(x[i], y[i]); order != 0) return order;
  }
  // With a shared beginning the longer list wins: "-rc" before "-rc.1".
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

}  // namespace korvex::agent
