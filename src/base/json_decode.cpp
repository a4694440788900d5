#include "base/json_decode.h"

#include <cstddef>
#include <cstdio>

#include "base/contract_texts.h"
#include "base/strings.h"

namespace korvex::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Judges the first character only: "tru" passes here and is rejected later by the parser.
bool CanStartValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// 'x' as a decoder names a character; a byte above 0x7f is shown as the
// character of that number (the first byte of a byte-order mark reads 'ï').
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  std::string text = "'";
  if (c < 0x20 || c == 0x7f) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    text += hex;
  } else if (c < 0x80) {
    text.push_back(static_cast<char>(c));
  } else {
    // Values 0x80 to 0xFF take two bytes in UTF-8: 0xEF splits into 0xC3 (top two bits) and 0xAF
    // (low six bits).
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return text + "'";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t EndOfString(std::string_view bytes, std::size_t at) {
  for (++at; at < bytes.size(); ++at) {
    if (bytes[at] == '\\') ++at;
    else if (bytes[at] == '"') return at + 1;
  }
  return bytes.size();
}

std::size_t EndOfNumber(std::string_view bytes, std::size_t at) {
  const auto digits = [&] {
    while (at < bytes.size() && IsDigit(bytes[at])) ++at;
  };
  if (at < bytes.size() && bytes[at] == '-') ++at;
  // A leading zero is the whole integer part: "01" is 0, then "1".
  if (at < bytes.size() && bytes[at] == '0') ++at;
  else digits();
  if (at < bytes.size() && bytes[at] == '.') {
    ++at;
    digits();
  }
  if (at < bytes.size() && (bytes[at] == 'e' || bytes[at] == 'E')) {
    ++at;
    if (at < bytes.size() && (bytes[at] == '+' || bytes[at] == '-')) ++at;
    digits();
  }
  return at;
}

// Where the value that begins at `at` ends. Only for a value the parser
// accepted, so that its grammar need not be checked again: the library does
// not say how far it read.
std::size_t EndOfValue(std::string_view bytes, std::size_t at) {
  switch (bytes[at]) {
    case '{':
    case '[': {
      int depth = 0;
      for (; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '"') {
          at = EndOfString(bytes, at) - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return at + 1;
        }
      }
      return bytes.size();
    }
    case '"':
      return EndOfString(bytes, at);
    case 't':
    case 'n':
      return at + 4;
    case 'f':
      return at + 5;
    default:
      return EndOfNumber(bytes, at);
  }
}

// The library's DOM builder, with the parse error kept instead of thrown.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit DomBuilder(Value& result) : json_sax_dom_parser(result, /*allow_exceptions_=*/false) {}

  // Takes the place of the base class's handler, since the parser calls the builder by its own
  // type. Returning false stops the parse, and the saved position later separates truncated input
  // from bad syntax.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& ex) {
    failed = true;
    error_position = position;
    error_text = ex.what();
    return false;
  }

  bool failed = false;
  std::size_t error_position = 0;
  std::string error_text;
};

}  // namespace

Result<Value> DecodeFirstValue(std::string_view bytes) {
  std::size_t first = 0;
  while (first < bytes.size() && IsBlank(bytes[first])) ++first;
  if (first == bytes.size()) return Fail(std::string(contract::kEndOfInput));
  // The library would skip a byte-order mark; the record's format does not.
  if (!CanStartValue(bytes[first])) {
    return Fail(FillIn(contract::kCannotBeginValue, {QuoteChar(static_cast<unsigned char>(bytes[first]))}));
  }

  Value result;
  DomBuilder builder(result);
  // Not strict: parsing ends with the first value, the rest stays unread.
  const bool ok = Value::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  if (!ok || builder.failed) {
    if (builder.error_position >= bytes.size()) return Fail(std::string(contract::kUnexpectedEnd));
    std::string text = builder.error_text;
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return Fail(FillIn(contract::kInvalidJson, {text}));
  }
  return result;
}

Result<Value> DecodeWholeValue(std::string_view bytes) {
  auto value = DecodeFirstValue(bytes);
  if (!value) return value;
  std::size_t first = 0;
  while (IsBlank(bytes[first])) ++first;  // a value follows, so this stops
  for (std::size_t at = EndOfValue(bytes, first); at < bytes.size(); ++at) {
    if (!IsBlank(bytes[at])) {
      return Fail(FillIn(contract::kAfterTopLevelValue, {QuoteChar(static_cast<unsigned char>(bytes[at]))}));
    }
  }
  return value;
}

// A read of zero bytes marks the end of the file. A read error is passed on at once, discarding
// what was collected, so a partly read file is never decoded.
Result<Value> DecodeFirstValueOfFile(File& file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = file.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return DecodeFirstValue(bytes);
}

std::string_view KindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return contract::kTypeNull;
    case Value::value_t::object:
      return contract::kTypeObject;
    case Value::value_t::array:
      return contract::kTypeArray;
    case Value::value_t::string:
      return contract::kTypeString;
    case Value::value_t::boolean:
      return contract::kTypeBool;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return contract::kTypeNumber;
    default:
      return contract::kTypeOther;
  }
}

std::string CannotReadAs(const Value& value, std::string_view what) {
  return FillIn(contract::kWrongRecordType, {KindName(value), what});
}

Result<const Value*> ObjectOf(const Value& value, std::string_view type_name) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return Fail(CannotReadAs(value, type_name));
  return &value;
}

const Value* FindMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (name == key) return &it.value();
    // No return here: an exact match may still follow, and each later folded match replaces the
    // earlier one.
    if (EqualsIgnoringCase(name, key)) folded = &it.value();
  }
  return folded;
}

Status ReadString(const Value& object, std::string_view key, std::string_view field_name, std::string& out) {
  const Value* member = FindMember(object, key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) {
    return Fail(FillIn(contract::kWrongFieldType, {KindName(*member), field_name}));
  }
  out = member->get_ref<const std::string&>();
  return {};
}

Result<const Value*> ObjectMember(const Value& object, std::string_view key, std::string_view what) {
  const Value* member = FindMember(object, key);
  if (member == nullptr || member->is_null()) return nullptr;
  if (!member->is_object()) return Fail(CannotReadAs(*member, what));
  return member;
}

}  // namespace korvex::json
