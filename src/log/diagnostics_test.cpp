#include "log/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::log {
namespace {

using ::testing::ElementsAre;

TEST(Diagnostics, LineHasOneLineBreak) {
  // Without a sink the line goes to standard error after its date and time;
  // here only its form is checked through the sink, which receives it
  // without the prefix.
  std::vector<std::string> lines;
  SetDiagnosticSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  WriteDiagnostic("a");
  WriteDiagnostic("b\n");
  // A server's words in an error stay on the line: its controls escaped.
  WriteDiagnostic("ERROR: 502 \x1b[2Jgone\nforged (attempt 1 of 3)");
  SetDiagnosticSinkForTesting(nullptr);
  EXPECT_THAT(lines, ElementsAre("a\n", "b\n", "ERROR: 502 \\x1b[2Jgone\\nforged (attempt 1 of 3)\n"));
}

}  // namespace
}  // namespace korvex::log
