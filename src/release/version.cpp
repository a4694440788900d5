#include "release/version.h"

#include <optional>
#include <string_view>
#include <vector>

namespace korvex::release {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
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
  if (end == 0 || (end > 1 && text[0] == '0')) return std::nullopt;
  const std::string_view number = text.substr(0, end);
  text.remove_prefix(end);
  return number;
}

// Dot-separated, non-empty identifiers; numeric ones of a pre-release part
// must not have a leading zero.
std::optional<std::vector<std::string>> SplitIdentifiers(std::string_view text, bool numeric_rule) {
  std::vector<std::string> identifiers;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view identifier = text.substr(0, dot);
    if (identifier.empty()) return std::nullopt;
    for (char c : identifier) {
      if (!IsIdentifierChar(c)) return std::nullopt;
    }
    if (numeric_rule && identifier.size() > 1 && identifier[0] == '0' && AllDigits(identifier)) return std::nullopt;
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

std::weak_ordering FromSign(int value) {
  return value < 0 ? std::weak_ordering::less : value > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Digit strings without leading zeros: the longer is larger.
std::weak_ordering CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return FromSign(a.compare(b));
}

std::weak_ordering CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = AllDigits(a);
  const bool b_numeric = AllDigits(b);
  if (a_numeric && b_numeric) return CompareNumbers(a, b);
  if (a_numeric != b_numeric) return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return FromSign(a.compare(b));
}

}  // namespace

Version Version::Parse(std::string_view text) {
  // What a text that is no version gives; `parsed` fills in as it goes.
  Version invalid;
  invalid.text_ = std::string(text);
  Version parsed = invalid;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty()) {
        parsed.valid_ = true;  // a short form: the rest are 0
        return parsed;
      }
      if (text[0] != '.') return invalid;
      text.remove_prefix(1);
    }
    auto number = TakeNumber(text);
    if (!number) return invalid;
    parsed.numbers_[i] = std::string(*number);
  }
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    const std::size_t plus = text.find('+');
    auto identifiers = SplitIdentifiers(text.substr(0, plus), true);
    if (!identifiers) return invalid;
    parsed.prerelease_ = std::move(*identifiers);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus);
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!SplitIdentifiers(text, false)) return invalid;
    text = {};
  }
  if (!text.empty()) return invalid;
  parsed.valid_ = true;
  return parsed;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (!a.valid_ || !b.valid_) return a.valid_ <=> b.valid_;
  for (int i = 0; i < 3; ++i) {
    if (auto order = CompareNumbers(a.numbers_[i], b.numbers_[i]); std::is_neq(order)) return order;
  }
  const auto& x = a.prerelease_;
  const auto& y = b.prerelease_;
  // No pre-release part is higher than any.
  if (x.empty() || y.empty()) return x.empty() <=> y.empty();
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (auto order = CompareIdentifiers(x[i], y[i]); std::is_neq(order)) return order;
  }
  return x.size() <=> y.size();
}

}  // namespace korvex::release
