/*
 * Checks the colour translation on plain values, with no console needed: ApplySgr through a table
 * of parameters, TranslateForConsole through its list of steps and the attributes it leaves
 * behind. The first two tests use defaults with a blue background, so that a reset to the defaults
 * can be told from one to plain grey on black.
 */
#include "log/console.h"

#include <gtest/gtest.h>

namespace korvex::log {
namespace {

constexpr std::uint16_t kGrey = kForegroundRed | kForegroundGreen | kForegroundBlue;  // 0x07
constexpr std::uint16_t kBlueBack = kGrey | kBackgroundBlue;                          // 0x17

TEST(ConsoleTest, ApplySgr) {
  struct Case {
    const char* parameters;
    std::uint16_t current;
    std::uint16_t expected;
  };
  // Each row starts from `current` with kBlueBack as the defaults: "0" from red gives 0x17, while
  // "31" from 0x17 changes only the foreground and gives 0x14.
  const Case cases[] = {
      {"31", kBlueBack, kForegroundRed | kBackgroundBlue},
      {"33", kBlueBack, kForegroundRed | kForegroundGreen | kBackgroundBlue},
      {"36", kBlueBack, kForegroundGreen | kForegroundBlue | kBackgroundBlue},
      {"37", kForegroundRed, kGrey},
      {"0", kForegroundRed, kBlueBack},
      {"", kForegroundRed, kBlueBack},
      {"1;31", kBlueBack, kForegroundRed | kForegroundIntensity | kBackgroundBlue},
      {"91", kGrey, kForegroundRed | kForegroundIntensity},
      {"22", kGrey | kForegroundIntensity, kGrey},
      {"42", kGrey, kGrey | kBackgroundGreen},
      {"39;49", kForegroundRed | kBackgroundRed, kBlueBack},
      {"38;5;196;32", kGrey, kForegroundGreen},  // palette colour skipped, 32 applied
      {"4;x", kGrey, kGrey},                     // unknown and unreadable numbers ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    EXPECT_EQ(ApplySgr(c.parameters, c.current, kBlueBack), c.expected);
  }
}

TEST(ConsoleTest, ColouredLineBecomesAttributeCalls) {
  std::uint16_t current = kBlueBack;
  // The closing ESC "[2K" ends in 'K', not 'm', so it adds no step and leaves the attributes
  // alone.
  const auto ops = TranslateForConsole("ts [a.cpp:1]\x1b[31m [ERRO] \x1b[0mfailed\n\x1b[2K", current, kBlueBack);
  const std::vector<ConsoleOp> expected = {
      {"ts [a.cpp:1]", std::nullopt},
      {"", static_cast<std::uint16_t>(kForegroundRed | kBackgroundBlue)},
      {" [ERRO] ", std::nullopt},
      {"", kBlueBack},
      {"failed\n", std::nullopt},
  };
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(current, kBlueBack);
}

TEST(ConsoleTest, ColourCarriesAcrossWrites) {
  // The first call turns 0x07 into 0x06; the second has no sequence, so the value must come
  // through unchanged.
  std::uint16_t current = kGrey;
  (void)TranslateForConsole("\x1b[33m", current, kGrey);
  const auto ops = TranslateForConsole("still yellow", current, kGrey);
  EXPECT_EQ(ops, (std::vector<ConsoleOp>{{"still yellow", std::nullopt}}));
  EXPECT_EQ(current, kForegroundRed | kForegroundGreen);
}

}  // namespace
}  // namespace korvex::log
