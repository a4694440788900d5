/*
 * Checks the two writer stages against a recording writer instead of real files. Each test keeps
 * its vectors outside the stage and hands their addresses to the recorders, because the stage
 * takes ownership of the recorders themselves. Comparing whole vectors checks the number of writes
 * as well as their text.
 */
#include "log/writers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/formatter.h"

namespace korvex::log {
namespace {

// Records each write; fails every write when given an error text.
class Recorder final : public Writer {
 public:
  explicit Recorder(std::vector<std::string>* writes, std::string failure = "")
      : writes_(writes), failure_(std::move(failure)) {}
  Status Write(std::string_view bytes) override {
    // Recorded before the failure is reported, so a test can see that a failing writer was tried.
    writes_->emplace_back(bytes);
    if (!failure_.empty()) return Fail(failure_);
    return {};
  }

 private:
  // Not owned: the vector must outlive the stage that holds this recorder.
  std::vector<std::string>* writes_;
  std::string failure_;
};

// A log file shared by processes gets each entry whole: one write.
TEST(StripColorWriterTest, ColouredLineArrivesInOneWrite) {
  std::vector<std::string> writes;
  StripColorWriter strip(std::make_unique<Recorder>(&writes));
  // The two sequences cut the line into three pieces of text, so a single recorded element proves
  // that they were joined first.
  ASSERT_TRUE(strip.Write("2025-08-26 14:19:33   [a.cpp:1] [f()]\x1b[33m [WARN] \x1b[0mlow disk\n"));
  EXPECT_EQ(writes, std::vector<std::string>{"2025-08-26 14:19:33   [a.cpp:1] [f()] [WARN] low disk\n"});
}

TEST(StripColorWriterTest, EscapeRules) {
  struct Case {
    const char* input;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"plain", {"plain"}},
      {"", {}},
      {"a\x1b[1;31mb\x1b[0m", {"ab"}},
      {"a\x1b" "Xb", {"ab"}},                // not "[": dropped with the next byte
      {"a\x1b[@b", {"ab"}},                  // "@" ends a sequence
      {"a\x1b[12;34Hb\x1b[2Kc", {"abc"}},
      {"\x1b[0mtail", {"tail"}},
      {"x\x1b[31", {"x"}},                   // unfinished at the end
      {"x\x1b", {"x"}},
      {"\x1b[1m\x1b[2m", {}},               // nothing left: no write at all
  };
  for (const Case& c : cases) {
    // PrintToString escapes the ESC byte, which keeps the trace of a failed case readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    std::vector<std::string> writes;
    StripColorWriter strip(std::make_unique<Recorder>(&writes));
    EXPECT_TRUE(strip.Write(c.input));
    EXPECT_EQ(writes, c.writes);
  }
}

TEST(StripColorWriterTest, FileFailureIsSwallowed) {
  std::vector<std::string> writes;
  StripColorWriter strip(std::make_unique<Recorder>(&writes, "disk full"));
  EXPECT_TRUE(strip.Write("a\x1b[31mb\x1b[0mc"));
  // The text did reach the failing writer, so success was not reported by skipping the write.
  EXPECT_EQ(writes, std::vector<std::string>{"abc"});
}

TEST(CombinedWriterTest, SecondOnlyAfterFirstSucceeded) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  {
    CombinedWriter both(std::make_unique<Recorder>(&first, "first broke"), std::make_unique<Recorder>(&second));
    const Status written = both.Write("x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "first broke");
    EXPECT_TRUE(second.empty());
  }
  // The failing recorder had already noted "x", which would otherwise stand before "y" in the last
  // check on this vector.
  first.clear();
  CombinedWriter both(std::make_unique<Recorder>(&first), std::make_unique<Recorder>(&second, "console gone"));
  const Status written = both.Write("y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "console gone");
  // The first write stays in place when the second fails; nothing is rolled back.
  EXPECT_EQ(first, std::vector<std::string>{"y"});
  EXPECT_EQ(second, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace korvex::log
