// The JSON decoder's messages. A configuration, override or metadata record
// that does not decode is reported with the decoder's text unchanged, in the
// log and as the reason the updater stops, so operators and their scripts
// read these words: "EOF" for an empty configuration file above all. They
// are this system's interface, not its style: changing one is a contract
// change, never a tidy-up (contract_texts_test.cpp pins each against its
// literal). Each "%s" takes the next value (FillIn, base/strings.h).
#pragma once

#include <string_view>

namespace korvex::json::contract {

// Nothing but white space.
inline constexpr std::string_view kEndOfInput = "EOF";
// The value is cut short.
inline constexpr std::string_view kUnexpectedEnd = "unexpected EOF";
// Values: the character, quoted as 'x'.
inline constexpr std::string_view kCannotBeginValue = "invalid character %s where a JSON value should begin";
// Values: the parser's description and place.
inline constexpr std::string_view kInvalidJson = "invalid JSON: %s";
// Values: the first character after the value, quoted as 'x'.
inline constexpr std::string_view kAfterTopLevelValue = "invalid character %s after top-level value";
// Values: the JSON type, the record's type.
inline constexpr std::string_view kWrongRecordType = "JSON %s cannot be read as %s";
// Values: the JSON type, the field ("Record.key").
inline constexpr std::string_view kWrongFieldType = "JSON %s cannot be read as field %s, a string";

// JSON types as the messages name them.
inline constexpr std::string_view kTypeNull = "null";
inline constexpr std::string_view kTypeObject = "object";
inline constexpr std::string_view kTypeArray = "array";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeNumber = "number";
inline constexpr std::string_view kTypeOther = "value";

}  // namespace korvex::json::contract
