/*
 * Pins down joining, cleaning and absolute-path checks for both path flavours. The functions only
 * handle text, so Windows and POSIX expectations run together on either platform.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(WindowsJoin, JoinsAndCleans) {
  struct Case { std::initializer_list<std::string_view> in; std::string want; };
  // In "a", "..", ".." the first ".." removes "a" and the second has nothing left to remove, so it
  // stays. After "C:\" a ".." is dropped, as a root has no parent.
  const Case cases[] = {
      {{"C:\\Korvex\\", "korvex-service-updater-windows-x64.exe"}, "C:\\Korvex\\korvex-service-updater-windows-x64.exe"},
      {{"C:/Korvex//logs/", "updater", "log.txt"}, "C:\\Korvex\\logs\\updater\\log.txt"},
      {{"C:\\a\\.\\b\\..\\c", "d"}, "C:\\a\\c\\d"},
      {{"", "ko-service.exe"}, "ko-service.exe"},
      {{"", ""}, ""},
      {{"a", "..", ".."}, ".."},
      {{"C:\\", "..", "x"}, "C:\\x"},
      {{"\\\\host\\share", "dir"}, "\\\\host\\share\\dir"},
      {{"C:", "x"}, "C:x"},
      {{"%ProgramFiles%\\Korvex", "x"}, "%ProgramFiles%\\Korvex\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsJoin(c.in), c.want);
  }
}

TEST(WindowsClean, EdgeCases) {
  EXPECT_EQ(WindowsClean(""), ".");
  // A bare drive means its current directory, so the dot is added without a separator.
  EXPECT_EQ(WindowsClean("C:"), "C:.");
  EXPECT_EQ(WindowsClean("a\\b\\"), "a\\b");
  EXPECT_EQ(WindowsClean("/"), "\\");
  EXPECT_EQ(WindowsClean("..\\..\\a"), "..\\..\\a");
}

TEST(PosixJoin, JoinsAndCleans) {
  EXPECT_EQ(PosixJoin({"/opt/korvex/", "logs", "updater", "log.txt"}), "/opt/korvex/logs/updater/log.txt");
  EXPECT_EQ(PosixJoin({"", "x"}), "x");
  EXPECT_EQ(PosixJoin({"", ""}), "");
  // Two of the three ".." remove "b" and "a"; the third meets the root and vanishes, leaving "/c".
  EXPECT_EQ(PosixJoin({"/a/b", "../../..", "c"}), "/c");
  EXPECT_EQ(PosixClean("a//b/./c/"), "a/b/c");
}

TEST(IsAbsolute, BothFlavours) {
  // "//host/share" is absolute in both flavours, while three leading backslashes leave no host
  // name and so fail the Windows rule.
  const struct {
    const char* path;
    bool windows;
    bool posix;
  } kCases[] = {
      {"C:\\Korvex", true, false},  {"c:/Korvex", true, false},      {"\\\\host\\share", true, false},
      {"//host/share", true, true},   {"/opt/korvex", false, true},    {"\\Korvex", false, false},
      {"C:Korvex", false, false},     {"C:", false, false},            {"Korvex", false, false},
      {"", false, false},             {"%ProgramFiles%\\K", false, false}, {"\\\\\\x", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WindowsIsAbsolute(c.path), c.windows) << c.path;
    EXPECT_EQ(PosixIsAbsolute(c.path), c.posix) << c.path;
  }
}

}  // namespace
}  // namespace korvex
