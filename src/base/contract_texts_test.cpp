#include "base/contract_texts.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvex::json {
namespace {

// A failure here changes what operators read when a record does not decode:
// make it on purpose or not at all.
TEST(JsonContractTexts, PinnedToTheirLiterals) {
  struct Case {
    std::string_view declared;
    std::string_view literal;
  };
  const Case cases[] = {
      {contract::kEndOfInput, "EOF"},
      {contract::kUnexpectedEnd, "unexpected EOF"},
      {contract::kCannotBeginValue, "invalid character %s where a JSON value should begin"},
      {contract::kInvalidJson, "invalid JSON: %s"},
      {contract::kAfterTopLevelValue, "invalid character %s after top-level value"},
      {contract::kWrongRecordType, "JSON %s cannot be read as %s"},
      {contract::kWrongFieldType, "JSON %s cannot be read as field %s, a string"},
      {contract::kTypeNull, "null"},
      {contract::kTypeObject, "object"},
      {contract::kTypeArray, "array"},
      {contract::kTypeString, "string"},
      {contract::kTypeBool, "bool"},
      {contract::kTypeNumber, "number"},
      {contract::kTypeOther, "value"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.declared, c.literal);
}

}  // namespace
}  // namespace korvex::json
