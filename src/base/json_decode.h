// Decoding of the system's small JSON records: the first JSON value of a
// byte stream (or the only one, for the backend's answers), keys matched to fields without regard to letter case, unknown
// keys ignored, null or missing leaving a field empty. Nothing here throws.
//
// A record decoder reads the value and binds fields:
//   auto value = json::DecodeFirstValue(bytes);          // error texts below
//   auto object = json::ObjectOf(*value, "UpdaterConfig");
//   json::ReadStringFields(**object, "UpdaterConfig", config,
//                          {{"api_url", &UpdaterConfig::api_url}});
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file_io.h"

namespace korvex::json {

// Keeps the keys in document order, so that the last of two keys for one
// field wins, as it would when fields are assigned while reading.
using Value = nlohmann::ordered_json;

// The first JSON value of the bytes; what follows it is never looked at.
// Errors: "EOF" when there is nothing but white space; "unexpected EOF" when
// the value is cut short; "invalid character 'x' where a JSON value should
// begin" for a byte-order mark or another character that cannot start a
// value; otherwise "invalid JSON: " with the parser's description and place.
[[nodiscard]] Result<Value> DecodeFirstValue(std::string_view bytes);

// The bytes as one JSON value: the errors of DecodeFirstValue for the value,
// then "invalid character 'x' after top-level value" for the first byte
// after it that is not white space. A body that is a record and then
// something else (an error page behind it) is not that record.
[[nodiscard]] Result<Value> DecodeWholeValue(std::string_view bytes);

// Reads the open file to its end and decodes its first value.
[[nodiscard]] Result<Value> DecodeFirstValueOfFile(File& file);

// The value as an object to read fields from: nullptr for null (nothing to
// read, every field stays empty), an error naming the record's type for any
// other kind of value:
// "JSON array cannot be read as UpdaterConfig".
[[nodiscard]] Result<const Value*> ObjectOf(const Value& value, std::string_view type_name);

// The member for a field's key: the exact key if present, otherwise the last
// key equal to it without regard to ASCII letter case; nullptr when none.
[[nodiscard]] const Value* FindMember(const Value& object, std::string_view key);

// Sets out from the member for key when it is a string; leaves it for a
// missing or null member. Any other type is an error naming the field
// ("JSON number cannot be read as field Record.key, a string").
[[nodiscard]] Status ReadString(const Value& object, std::string_view key, std::string_view field_name,
                                std::string& out);

// One string field of a record T: its key and the member it sets.
template <class T>
struct StringField {
  std::string_view key;
  std::string T::*member;
};

// ReadString for each field in turn, naming it "<type_name>.<key>" in the
// error text; the first error ends the reading.
template <class T>
[[nodiscard]] Status ReadStringFields(const Value& object, std::string_view type_name, T& out,
                                      std::initializer_list<StringField<T>> fields);

// The member for key as an object to read fields from: nullptr for a
// missing or null member, an error with CannotReadAs(member, what) for any
// other kind ("JSON number cannot be read as field Record.key, an object").
[[nodiscard]] Result<const Value*> ObjectMember(const Value& object, std::string_view key, std::string_view what);

// The JSON type name used in error texts ("number", "array", ...).
[[nodiscard]] std::string_view KindName(const Value& value);

// "JSON number cannot be read as <what>": the text of a value of the wrong
// type for what a reader wanted.
[[nodiscard]] std::string CannotReadAs(const Value& value, std::string_view what);

template <class T>
Status ReadStringFields(const Value& object, std::string_view type_name, T& out,
                        std::initializer_list<StringField<T>> fields) {
  for (const StringField<T>& field : fields) {
    const std::string name = std::string(type_name) + "." + std::string(field.key);
    if (auto read = ReadString(object, field.key, name, out.*field.member); !read) return read;
  }
  return {};
}

}  // namespace korvex::json
