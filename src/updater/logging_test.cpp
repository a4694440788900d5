#include "updater/logging.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/utf8_path.h"
#include "support/log_line.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

// The text may have at most 45 characters: for a longer one the unsigned subtraction would wrap
// round. "[a.cpp:1] [run()]" has 17, so 28 blanks go before it.
std::string Padded(const std::string& text) { return std::string(45 - text.size(), ' ') + text; }

TEST(CustomCallerFormatterTest, FileAndBareFunctionRightAligned) {
  struct Case {
    const char* file;
    unsigned line;
    const char* function;
    std::string expected;
  };
  // Return type, scopes, parameters, a trailing const and a "[with ...]" clause must all go, and
  // commas or blanks inside template arguments must not cut the name short. A lambda is reported
  // under the function around it, and operator() keeps its own brackets before "()" is added.
  const Case cases[] = {
      {"/work/src/cmd/updater/main.cpp", 42, "int main(int, char**)", Padded("[main.cpp:42] [main()]")},
      {"C:\\work\\src\\cmd/updater\\updater.cpp", 7, "korvex::Status korvex::updater::Updater::Start()",
       Padded("[updater.cpp:7] [Start()]")},
      {"a.cpp", 1, "korvex::updater::Updater::Updater(std::string, std::string)", Padded("[a.cpp:1] [Updater()]")},
      {"a.cpp", 1, "bool korvex::Thing::Ready() const", Padded("[a.cpp:1] [Ready()]")},
      {"a.cpp", 1, "void korvex::updater::{anonymous}::Helper(std::string_view)", Padded("[a.cpp:1] [Helper()]")},
      {"a.cpp", 1, "korvex::updater::run(const std::string&)::<lambda()>", Padded("[a.cpp:1] [run()]")},
      {"a.cpp", 1, "void korvex::Apply(T) [with T = std::map<int, int>]", Padded("[a.cpp:1] [Apply()]")},
      {"a.cpp", 1, "std::vector<std::pair<int, int> > korvex::ns::List(std::map<int, int>)",
       Padded("[a.cpp:1] [List()]")},
      {"a.cpp", 1, "bool korvex::Less::operator()(int, int) const", Padded("[a.cpp:1] [operator()()]")},
      {"a.cpp", 1, "int __cdecl main(int,char **)", Padded("[a.cpp:1] [main()]")},
      {"a.cpp", 1, "main", Padded("[a.cpp:1] [main()]")},
      {"", 3, "f()", Padded("[.:3] [f()]")},
      {"///", 3, "f()", Padded("[/:3] [f()]")},
      {"dir/sub/", 3, "f()", Padded("[sub:3] [f()]")},
      // 45 characters exactly: no blank; longer: not cut.
      {"abcdefghijklmnopqrstuvwxyz0123.cpp", 12, "f()", "[abcdefghijklmnopqrstuvwxyz0123.cpp:12] [f()]"},
      {"abcdefghijklmnopqrstuvwxyz01234.cpp", 12, "f()", "[abcdefghijklmnopqrstuvwxyz01234.cpp:12] [f()]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(FormatCaller(log::Caller{c.file, c.line, c.function}), c.expected);
  }
}

class SetupLoggingTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, and before temp_ is destroyed.
  void TearDown() override { log::Logger::Instance().Reset(); }

  std::string LogFile() const { return JoinPath({temp_.path(), "logs", "updater", "log.txt"}); }

  testing::TempDir temp_;
};

// Drops the 19-character timestamp of each line after checking its shape.
std::vector<std::string> WithoutTimestamps(const std::string& text) {
  const std::string timestamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // One past the newline, so each line keeps its own; a last line without one runs to the end of
    // the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    start = end;
    // An empty line has no timestamp to check or drop.
    if (line != "\n") {
      // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A line
      // that fails is still kept, so the caller's comparison shows it too.
      EXPECT_TRUE(line.size() >= 19 && testing::MatchesWhole(line.substr(0, 19), timestamp)) << line;
      line.erase(0, 19);
    }
    lines.push_back(line);
  }
  return lines;
}

TEST_F(SetupLoggingTest, SameLinesOnConsoleAndInFileWithoutColours) {
  testing::StdoutCapture capture;
  SetUpLogging(temp_.path());
  // The expected line numbers count from here, so the five log calls must stay on consecutive
  // lines directly below. The debug call is line + 1 and must leave no entry; the error is line +
  // 2.
  const unsigned line = __LINE__ + 1;
  LogWarning("careful");
  LogDebug("never shown");
  LogError("broken");
  LogInfo("Valid actions: [\"start\" \"stop\"]\n");
  LogInfo("  spaced  ");
  log::Logger::Instance().Reset();
  const std::string console = capture.Finish();

  const std::string at = "[logging_test.cpp:";
  // TestBody is the method in which GoogleTest's macros place the body of a test.
  const auto caller = [&](unsigned n) { return Padded(at + std::to_string(n) + "] [TestBody()]"); };
  EXPECT_EQ(WithoutTimestamps(console), (std::vector<std::string>{
                                            caller(line) + "\x1b[33m [WARN] \x1b[0mcareful\n",
                                            caller(line + 2) + "\x1b[31m [ERRO] \x1b[0mbroken\n",
                                            caller(line + 3) + "\x1b[36m [INFO] \x1b[0mValid actions: [\"start\" \"stop\"]\n",
                                            "\n",
                                            caller(line + 4) + "\x1b[36m [INFO] \x1b[0m  spaced  \n",
                                        }));
  // An unreadable file becomes an empty text and so an empty list, which fails the comparison.
  EXPECT_EQ(WithoutTimestamps(testing::ReadWholeFile(LogFile()).value_or("")),
            (std::vector<std::string>{
                caller(line) + " [WARN] careful\n",
                caller(line + 2) + " [ERRO] broken\n",
                caller(line + 3) + " [INFO] Valid actions: [\"start\" \"stop\"]\n",
                "\n",
                caller(line + 4) + " [INFO]   spaced  \n",
            }));
}

TEST_F(SetupLoggingTest, SecondSetupContinuesTheFile) {
  testing::StdoutCapture capture;
  SetUpLogging(temp_.path());
  LogInfo("first");
  SetUpLogging(temp_.path());
  LogInfo("second");
  log::Logger::Instance().Reset();
  (void)capture.Finish();
  const std::string file = testing::ReadWholeFile(LogFile()).value_or("");
  EXPECT_NE(file.find("[INFO] first\n"), std::string::npos) << file;
  EXPECT_NE(file.find("[INFO] second\n"), std::string::npos) << file;
  // This order check alone would pass with "second" missing, since npos is the largest value; the
  // two checks above rule that out.
  EXPECT_LT(file.find("first"), file.find("second"));
}

// A directory standing where the log file should go: the console still gets the entry.
TEST_F(SetupLoggingTest, UnwritableFileLeavesConsole) {
  // A plain file takes the name "logs", so no directory of that name can be made for the log file.
  ASSERT_TRUE(testing::WriteWholeFile(temp_.Join("logs"), "not a directory"));
  testing::StdoutCapture capture;
  SetUpLogging(temp_.path());
  LogWarning("still here");
  log::Logger::Instance().Reset();
  const std::string console = capture.Finish();
  EXPECT_NE(console.find("\x1b[33m [WARN] \x1b[0mstill here\n"), std::string::npos) << console;
}

// The child of a death test runs the test body again from the top, so the
// directory gets a name that both processes know.
TEST(SetupLoggingDeathTest, FatalReachesFileBeforeExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "korvex-logging-fatal-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(
      {
        SetUpLogging(Utf8FromPath(dir));
        LogFatal("cannot go on");
        EndProcess(1);  // as main does after a fatal entry
      },
      ::testing::ExitedWithCode(1), "");
  const std::string file =
      testing::ReadWholeFile(JoinPath({Utf8FromPath(dir), "logs", "updater", "log.txt"})).value_or("");
  EXPECT_TRUE(file.ends_with(" [FATA] cannot go on\n")) << file;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvex::updater
