#include "base/json_decode.h"

#include <cstddef>
#include <cstdio>

#include "base/contract_texts.h"
#include "base/strings.h"

namespace korvex::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return text + "'";
}

// The library's DOM builder, with the parse error kept instead of thrown.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit DomBuilder(Value& result) : json_sax_dom_parser(result, /*allow_exceptions_=*/false) {}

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

}  // namespace korvex::json
