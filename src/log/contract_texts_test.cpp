#include "log/contract_texts.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvex::log {
namespace {

// A failure here is a change of what log readers parse: make it on purpose
// or not at all.
TEST(LogContractTexts, PinnedToTheirLiterals) {
  struct Case {
    std::string_view declared;
    std::string_view literal;
  };
  const Case cases[] = {
      {contract::kTagFatal, "FATA"},
      {contract::kTagError, "ERRO"},
      {contract::kTagWarning, "WARN"},
      {contract::kTagInfo, "INFO"},
      {contract::kTagDebug, "DEBU"},
      {contract::kNameFatal, "fatal"},
      {contract::kNameError, "error"},
      {contract::kNameWarning, "warning"},
      {contract::kNameInfo, "info"},
      {contract::kNameDebug, "debug"},
      {contract::kTimestampFormat, "%04d-%02d-%02d %02d:%02d:%02d"},
      {contract::kColourOpen, "\x1b["},
      {contract::kColourClose, "m"},
      {contract::kTagOpen, " ["},
      {contract::kTagClose, "] "},
      {contract::kColourReset, "\x1b[0m"},
      {contract::kLineEnd, "\n"},
      {contract::kCallerOpen, "["},
      {contract::kCallerLineSeparator, ":"},
      {contract::kCallerFunctionOpen, "] ["},
      {contract::kCallerClose, "()]"},
      {contract::kLogfmtTimeKey, "time="},
      {contract::kLogfmtLevelKey, " level="},
      {contract::kLogfmtMessageKey, " msg="},
      {contract::kRfc3339Format, "%04d-%02d-%02dT%02d:%02d:%02d"},
      {contract::kRfc3339OffsetFormat, "%c%02d:%02d"},
      {contract::kRfc3339Utc, "Z"},
      {contract::kWriteFailedPrefix, "Failed to write to log, "},
      {contract::kDiagnosticTimeFormat, "%04d/%02d/%02d %02d:%02d:%02d "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.declared, c.literal);

  EXPECT_EQ(contract::kColourFatal, 31);
  EXPECT_EQ(contract::kColourError, 31);
  EXPECT_EQ(contract::kColourWarning, 33);
  EXPECT_EQ(contract::kColourInfo, 36);
  EXPECT_EQ(contract::kColourDebug, 37);
  EXPECT_EQ(contract::kCallerWidth, 45u);
}

}  // namespace
}  // namespace korvex::log
