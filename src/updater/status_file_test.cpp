// The status file's content and its two writers: the worker's whole record
// and the service's next pass, which keeps what the worker wrote.
#include "updater/status_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using namespace std::chrono;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

system_clock::time_point At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(StatusFile, TimesAreUtcInRfc3339ToTheSecond) {
  const struct {
    system_clock::time_point time;
    const char* text;
  } kCases[] = {
      {At(2026, 12, 17, 10, 0, 0), "2026-12-17T10:00:00Z"},
      {At(2026, 12, 31, 23, 59, 59) + milliseconds(999), "2026-12-31T23:59:59Z"},  // never rounded up
      {At(2028, 2, 29, 0, 0, 1), "2028-02-29T00:00:01Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatUtc(c.time), c.text);
}

// The error reads as its log entry (its controls and stray bytes escaped);
// a backend's version with bytes that are no UTF-8 has them replaced, never
// a reason to write nothing.
TEST(StatusFile, APassRecordNamesOnlyWhatItKnows) {
  PassResult failed{.started = At(2026, 12, 17, 10, 0, 0),
                    .ended = At(2026, 12, 17, 10, 0, 9),
                    .outcome = Outcome::kFailed,
                    .target_version = "2.0.0\xff",
                    .error = Error("error with file integrity: \xff\n")};
  const auto status = json::Value::parse(EncodePassStatus("1.13.1", failed));
  EXPECT_EQ(status.dump(), R"({"updater_version":"1.13.1","pass":{"started":"2026-12-17T10:00:00Z",)"
                           R"("ended":"2026-12-17T10:00:09Z","outcome":"failed","target_version":"2.0.0)"
                           "\xEF\xBF\xBD"  // U+FFFD in place of the stray byte
                           R"(","error":"error with file integrity: \\xff\n"}})");

  const PassResult locked{.outcome = Outcome::kLocked};
  const auto pass = json::Value::parse(EncodePassStatus("1.13.1", locked)).at("pass");
  EXPECT_FALSE(pass.contains("agent_version"));
  EXPECT_FALSE(pass.contains("target_version"));
  EXPECT_FALSE(pass.contains("error"));
  EXPECT_EQ(pass.at("outcome"), "locked");
}

TEST(StatusFile, OutcomeNamesAreTheFilesWords) {
  const std::pair<Outcome, const char*> kNames[] = {
      {Outcome::kInstalled, "installed"}, {Outcome::kUpdated, "updated"},         {Outcome::kCurrent, "current"},
      {Outcome::kStarted, "started"},     {Outcome::kRolledBack, "rolled_back"}, {Outcome::kFailed, "failed"},
      {Outcome::kRefused, "refused"},     {Outcome::kSkipped, "skipped"},        {Outcome::kLocked, "locked"},
      {Outcome::kStale, "stale"},         {Outcome::kWaiting, "waiting"},
  };
  for (const auto& [outcome, name] : kNames) EXPECT_EQ(OutcomeName(outcome), name);
}

// A waiting host says what for and from when it may act.
TEST(StatusFile, AWaitingPassSaysWhatForAndFromWhen) {
  for (const auto& [waiting_for, name] : {std::pair{WaitingFor::kRollout, "rollout"}, {WaitingFor::kWindow, "window"}}) {
    const PassResult waiting{.outcome = Outcome::kWaiting,
                             .agent_version = "1.0.0",
                             .target_version = "2.0.0",
                             .wait = PassWait{waiting_for,
                                              std::chrono::floor<std::chrono::seconds>(At(2026, 12, 17, 11, 30, 0))}};
    const auto pass = json::Value::parse(EncodePassStatus("1.13.1", waiting)).at("pass");
    EXPECT_EQ(pass.at("outcome"), "waiting");
    EXPECT_EQ(pass.at("waiting_for"), name);
    EXPECT_EQ(pass.at("eligible_at"), "2026-12-17T11:30:00Z");
    EXPECT_EQ(pass.at("target_version"), "2.0.0");
  }
}

TEST(StatusFile, TheNextPassKeepsThePassRecordAndReplacesAnEarlierNextPass) {
  TempDir dir;
  const PassResult report{.started = At(2026, 12, 17, 10, 0, 0),
                          .ended = At(2026, 12, 17, 10, 0, 9),
                          .outcome = Outcome::kUpdated,
                          .agent_version = "2.0.0",
                          .target_version = "2.0.0"};
  ASSERT_TRUE(WritePassStatus(dir.path(), "1.13.1", report));
  ASSERT_TRUE(WriteNextPass(dir.path(), "1.13.1", At(2026, 12, 17, 14, 37, 0)));
  ASSERT_TRUE(WriteNextPass(dir.path(), "1.13.2", At(2026, 12, 17, 18, 0, 0)));

  const auto status = json::Value::parse(*ReadWholeFile(dir.Join(kStatusFileName)));
  EXPECT_EQ(status.at("pass"), json::Value::parse(EncodePassStatus("1.13.1", report)).at("pass"));
  EXPECT_EQ(status.at("next_pass"), "2026-12-17T18:00:00Z");
  EXPECT_EQ(status.at("updater_version"), "1.13.2");
  // The staged write leaves nothing beside the file.
  EXPECT_FALSE(ReadWholeFile(dir.Join(std::string(kStatusFileName) + ".partial")).has_value());
}

// The service reads back what a waiting pass wrote; anything else, or a
// file it cannot read, is no wait.
TEST(StatusFile, TheServiceReadsBackAWait) {
  TempDir dir;
  const auto eligible = std::chrono::floor<std::chrono::seconds>(At(2026, 12, 17, 11, 30, 0));
  ASSERT_TRUE(WritePassStatus(dir.path(), "1.13.1",
                              PassResult{.outcome = Outcome::kWaiting,
                                         .wait = PassWait{WaitingFor::kWindow, eligible}}));
  ASSERT_TRUE(WriteNextPass(dir.path(), "1.13.1", At(2026, 12, 17, 14, 37, 0)));
  const auto wait = ReadPassWait(dir.path());
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->waiting_for, WaitingFor::kWindow);
  EXPECT_EQ(wait->eligible_at, eligible);

  for (const char* content : {R"({"pass":{"outcome":"current"}})", R"({"pass":{"outcome":"waiting"}})",
                              R"({"pass":{"outcome":"waiting","waiting_for":"x","eligible_at":"2026-12-17T11:30:00Z"}})",
                              R"({"pass":{"outcome":7,"waiting_for":[],"eligible_at":{}}})", R"({"pass":3})", "[",
                              ""}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(WriteWholeFile(dir.Join(kStatusFileName), content));
    EXPECT_FALSE(ReadPassWait(dir.path()).has_value());
  }
}

// A file that is no record of ours (cut short by hand, not an object) does
// not stop the service from saying when it comes next.
TEST(StatusFile, TheNextPassStartsAfreshFromAFileItCannotRead) {
  for (const char* content : {"", "{\"pass\":", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(content);
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.Join(kStatusFileName), content));
    ASSERT_TRUE(WriteNextPass(dir.path(), "1.13.1", At(2026, 12, 17, 14, 37, 0)));
    EXPECT_EQ(*ReadWholeFile(dir.Join(kStatusFileName)),
              "{\"updater_version\":\"1.13.1\",\"next_pass\":\"2026-12-17T14:37:00Z\"}\n");
  }
}

}  // namespace
}  // namespace korvex::updater
