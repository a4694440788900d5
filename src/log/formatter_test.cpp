/*
 * Pins the exact text of both log layouts. Entries come from MakeEntry with a fixed instant, and
 * the expected time is made with the same ToLocal and format functions the formatters use, so the
 * tests hold in whatever zone the machine has. Patterns check the shape of the time separately.
 */
#include "log/formatter.h"

#include <gtest/gtest.h>

#include "log/local_time.h"
#include "support/log_line.h"

namespace korvex::log {
namespace {

const auto kTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1756218573123));

// The caller is filled in even when report_caller is false, so its absence from the output shows
// that the flag was obeyed.
Entry MakeEntry(Level level, std::string_view message, bool report_caller = true) {
  Entry entry;
  entry.level = level;
  entry.message = message;
  entry.time = kTime;
  entry.caller = Caller{"src/x.cpp", 7, "void f()"};
  entry.report_caller = report_caller;
  return entry;
}

TEST(TextFormatterTest, LineLayoutPerLevel) {
  TextFormatter formatter([](const Caller& c) { return "<" + std::string(c.file) + ":" + std::to_string(c.line) + ">"; });
  struct Case {
    Level level;
    const char* rest;  // everything after the timestamp
  };
  // Fatal and error share colour 31 and differ only in the tag. The spaces around "msg" belong to
  // the message.
  const Case cases[] = {
      {Level::kFatal, "<src/x.cpp:7>\x1b[31m [FATA] \x1b[0m msg \n"},
      {Level::kError, "<src/x.cpp:7>\x1b[31m [ERRO] \x1b[0m msg \n"},
      {Level::kWarning, "<src/x.cpp:7>\x1b[33m [WARN] \x1b[0m msg \n"},
      {Level::kInfo, "<src/x.cpp:7>\x1b[36m [INFO] \x1b[0m msg \n"},
      {Level::kDebug, "<src/x.cpp:7>\x1b[37m [DEBU] \x1b[0m msg \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tag(c.level));
    const std::string line = formatter.Format(MakeEntry(c.level, " msg "));
    // The timestamp takes 10 + 1 + 8 = 19 characters; substr(19) would throw on a shorter line, so
    // the test stops here.
    ASSERT_GE(line.size(), 19u);
    EXPECT_EQ(line.substr(0, 19), FormatTimestamp(ToLocal(kTime)));
    // The comparison above uses the formatter's own function and would also pass if that layout
    // changed; the pattern catches this.
    EXPECT_TRUE(testing::MatchesWhole(line.substr(0, 19), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
    EXPECT_EQ(line.substr(19), c.rest);
  }
}

TEST(TextFormatterTest, MessageKeptAsGivenAndCallerOnlyWhenReported) {
  TextFormatter formatter([](const Caller&) { return std::string("[c]"); });
  // The message's own line feed is kept and the formatter adds another, hence two at the end.
  EXPECT_EQ(formatter.Format(MakeEntry(Level::kInfo, "Valid actions: [\"start\"]\n")).substr(19),
            "[c]\x1b[36m [INFO] \x1b[0mValid actions: [\"start\"]\n\n");
  EXPECT_EQ(formatter.Format(MakeEntry(Level::kInfo, "", false)).substr(19), "\x1b[36m [INFO] \x1b[0m\n");
}

TEST(LogfmtFormatterTest, InitialLayout) {
  LogfmtFormatter formatter;
  const std::string time = FormatRfc3339(ToLocal(kTime));
  EXPECT_EQ(formatter.Format(MakeEntry(Level::kFatal, "error getting install path: not found")),
            "time=\"" + time + "\" level=fatal msg=\"error getting install path: not found\"\n");
  // "done" stays bare, while the time is quoted because of its colons.
  EXPECT_EQ(formatter.Format(MakeEntry(Level::kWarning, "done")), "time=\"" + time + "\" level=warning msg=done\n");
  EXPECT_TRUE(testing::MatchesWhole(time, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"));
}

TEST(LogfmtFormatterTest, QuotesOnlyWhenNeeded) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // The last row has bytes beyond ASCII: they force the quotes but are not escaped themselves.
  const Case cases[] = {
      {"Az09-._/@^+", "Az09-._/@^+"},
      {"", ""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"a:b", "\"a:b\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LogfmtValue(c.value), c.expected);
  }
}

}  // namespace
}  // namespace korvex::log
