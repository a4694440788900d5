#include "log/logger.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::log {
namespace {

struct Records {
  std::mutex mutex;
  std::vector<std::string> writes;
};

class RecordingWriter final : public Writer {
 public:
  explicit RecordingWriter(Records* records) : records_(records) {}
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(records_->mutex);
    records_->writes.emplace_back(bytes);
    return {};
  }

 private:
  // Not owned: points at the fixture's records_, which outlives the writer because TearDown's
  // Reset destroys the writer first.
  Records* records_;
};

class FailingWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Fail("disk on fire"); }
};

// "level|message|line|function|caller reported" for checking what the logger hands over.
class FieldsFormatter final : public Formatter {
 public:
  std::string Format(const Entry& e) override {
    // Line and function are printed whatever the flag says, since Log fills in the caller either
    // way.
    return std::string(Name(e.level)) + "|" + std::string(e.message) + "|" + std::to_string(e.caller.line) + "|" +
           std::string(e.caller.function) + "|" + (e.report_caller ? "caller" : "-");
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().SetOutput(std::make_unique<RecordingWriter>(&records_));
    Logger::Instance().SetFormatter(std::make_unique<FieldsFormatter>());
  }
  void TearDown() override { Logger::Instance().Reset(); }

  Records records_;
};

TEST_F(LoggerTest, WritesUpToInfoAndNeverDebug) {
  const std::string function = std::source_location::current().function_name();
  LogDebug("hidden");
  // Shares its line with __LINE__ on purpose. The expectations count from here (warning +1, error
  // +2, last info +4), so adding a line among these calls breaks them.
  LogInfo("i"); const int line = __LINE__;
  LogWarning("w");
  LogError("e");
  Logger::Instance().SetReportCaller(true);
  LogInfo(" kept as is \n");
  const std::string at = std::to_string(line) + "|" + function + "|";
  EXPECT_EQ(records_.writes, (std::vector<std::string>{
                                 "info|i|" + at + "-",
                                 "warning|w|" + std::to_string(line + 1) + "|" + function + "|-",
                                 "error|e|" + std::to_string(line + 2) + "|" + function + "|-",
                                 "info| kept as is \n|" + std::to_string(line + 4) + "|" + function + "|caller",
                             }));
}

// A message may carry a server's or the agent's text: its controls are
// escaped before the formatter or the writer sees it, so
// it cannot forge a line or colour a console. Only one line feed that ends
// the message is the caller's.
TEST_F(LoggerTest, ControlsOfMessagesAreEscapedButOneFinalLineFeed) {
  const struct {
    std::string message;
    std::string logged;
  } kCases[] = {
      {"installing new one in version 2.0.0\nforged", R"(installing new one in version 2.0.0\nforged)"},
      {"version 2.0.0\r\n2025-08-26 14:19:33 [ERRO] forged", R"(version 2.0.0\r\n2025-08-26 14:19:33 [ERRO] forged)"},
      {"agent said \x1b[31mred\x1b[0m\x1b]0;title\a", R"(agent said \x1b[31mred\x1b[0m\x1b]0;title\a)"},
      {"Valid actions: [\"start\"]\n", "Valid actions: [\"start\"]\n"},
      {"two\n\n", "two\\n\n"},
      {"\n", "\n"},
      {"tab\tand C1 \xC2\x9B", R"(tab\tand C1 \u009b)"},
  };
  for (const auto& c : kCases) {
    records_.writes.clear();
    LogError(c.message);
    ASSERT_EQ(records_.writes.size(), 1u);
    EXPECT_TRUE(records_.writes[0].starts_with("error|" + c.logged + "|")) << records_.writes[0];
    EXPECT_EQ(EscapedMessage(c.message), c.logged);
  }
}

TEST_F(LoggerTest, EntriesOfManyThreadsArriveWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) LogInfo("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  // Read without the mutex, as the joins have ended all writers. Two entries merged into one write
  // would leave fewer than 4 * 100.
  ASSERT_EQ(records_.writes.size(), 400u);
  for (const std::string& write : records_.writes) EXPECT_TRUE(write.starts_with("info|t")) << write;
}

using LoggerDeathTest = LoggerTest;

// A fatal entry only logs; main then ends with 1, and the entry is out by then.
TEST_F(LoggerDeathTest, FatalWritesInitialLayoutBeforeMainEndsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger::Instance().Reset();
        LogFatal("error getting install path: The system cannot find the file specified.");
        EndProcess(1);
      },
      ::testing::ExitedWithCode(1),
      "^time=\".+\" level=fatal msg=\"error getting install path: The system cannot find the file specified\\.\"\n$");
}

TEST_F(LoggerDeathTest, FailedWriteIsReportedOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchored pattern also shows that "lost" itself does not reach standard error.
  EXPECT_EXIT(
      {
        Logger::Instance().SetOutput(std::make_unique<FailingWriter>());
        LogError("lost");
        EndProcess(0);
      },
      ::testing::ExitedWithCode(0), "^Failed to write to log, disk on fire\n$");
}

}  // namespace
}  // namespace korvex::log
