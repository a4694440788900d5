#include "updater/state_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::TempDir;
using Clock = UpdaterState::Clock;

const Clock::time_point kNoon = Clock::time_point(std::chrono::seconds(1'800'000'000));

TEST(UpdaterState, AVersionIsSkippedForADayOnlyAndTheFileKeepsIt) {
  TempDir dir;
  auto none = UpdaterState::Load(dir.path());
  ASSERT_TRUE(none.has_value()) << none.error().message();  // no file yet
  UpdaterState failed = *none;
  failed.Record("2.0.0", kNoon);
  ASSERT_TRUE(failed.Save(dir.path()));
  const auto loaded = UpdaterState::Load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const struct {
    const char* version;
    Clock::duration after;
    bool skipped;
  } kCases[] = {
      {"2.0.0", 0s, true},      {"2.0.0", 23h + 59min, true}, {"2.0.0", 24h, false},
      {"2.0.0", -1h, true},     // a clock set back a little
      {"2.0.0", -48h, false},   // or far: the record no longer counts
      {"2.0.1", 0s, false},
      // The build part never counts: the same release under another label.
      {"2.0.0+7", 0s, true},    {"2.0.0+build.2", 1h, true}, {"2.0.0-rc.1", 0s, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.version) + " after " + std::to_string(c.after.count()));
    EXPECT_EQ(loaded->Skips(c.version, kNoon + c.after), c.skipped);
  }
  // A later failure forgets the versions whose day is over.
  UpdaterState later = *loaded;
  later.Record("3.0.0", kNoon + 25h);
  EXPECT_EQ(later.Encode(), R"({"failed_versions":{"3.0.0":1800090000}})");
}

// Texts that are no versions match only themselves: all of them are equal
// to the comparison, which must not make one failure skip them all.
TEST(UpdaterState, TextsThatAreNoVersionsMatchOnlyThemselves) {
  UpdaterState failed;
  failed.Record("latest", kNoon);
  EXPECT_TRUE(failed.Skips("latest", kNoon));
  EXPECT_FALSE(failed.Skips("nightly", kNoon));
  EXPECT_FALSE(failed.Skips("1.0.0", kNoon));
}

// The floor only rises, and only to versions; what lies below it is by
// the version rules (the build part never counts). It stays in the file
// beside the failures, and a saved failure keeps it.
TEST(UpdaterState, TheVersionFloorOnlyRisesAndTheFileKeepsIt) {
  UpdaterState state;
  EXPECT_FALSE(state.BelowFloor("0.0.1"));  // none yet
  for (const char* version : {"2.0.0", "1.9.0", "latest", "2.0.0+7", "v3"}) state.RaiseFloor(version);
  EXPECT_EQ(state.floor(), "2.0.0");
  const struct {
    const char* version;
    bool below;
  } kCases[] = {{"1.9.9", true}, {"2.0.0-rc.1", true}, {"2.0.0", false}, {"2.0.0+1", false},
                {"2.0.1", false}, {"latest", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(state.BelowFloor(c.version), c.below);
  }
  TempDir dir;
  state.Record("2.1.0", kNoon);
  ASSERT_TRUE(state.Save(dir.path()));
  const auto loaded = UpdaterState::Load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->floor(), "2.0.0");
  EXPECT_TRUE(loaded->Skips("2.1.0", kNoon));
  EXPECT_EQ(loaded->Encode(), R"({"failed_versions":{"2.1.0":1800000000},"version_floor":"2.0.0"})");
}

// The rollout secret is kept with the rest, so a host keeps its place in
// every rollout across restarts.
TEST(UpdaterState, TheRolloutSecretIsKept) {
  UpdaterState state;
  EXPECT_EQ(state.rollout_secret(), "");
  state.SetRolloutSecret(std::string(64, 'a'));
  TempDir dir;
  ASSERT_TRUE(state.Save(dir.path()));
  const auto loaded = UpdaterState::Load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->rollout_secret(), std::string(64, 'a'));
  EXPECT_FALSE(UpdaterState::Decode(R"({"rollout_secret":7})").has_value());
}

// The record of the installed binary goes to the file and back beside the
// rest, and a record the updater could not have written is no record.
TEST(UpdaterState, TheInstalledBinaryIsKeptWithTheRest) {
  UpdaterState state;
  EXPECT_FALSE(state.installed());
  const InstalledAgent agent{.file = "ko-service.exe", .sha256 = std::string(64, 'a')};
  state.RecordInstalled(agent);
  state.RaiseFloor("2.0.0");
  TempDir dir;
  ASSERT_TRUE(state.Save(dir.path()));
  const auto loaded = UpdaterState::Load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->installed(), agent);
  EXPECT_EQ(loaded->floor(), "2.0.0");
  for (const char* bytes : {R"({"installed_agent":{"file":"ko-service.exe","sha256":"AB"}})",
                            R"({"installed_agent":{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
                            R"({"installed_agent":"ko-service.exe"})"}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(UpdaterState::Decode(bytes).has_value());
  }
}

TEST(UpdaterState, AStateFileThatCannotBeReadIsAnError) {
  const struct {
    const char* bytes;
    const char* error;
  } kCases[] = {
      {"[]", "JSON array cannot be read as UpdaterState"},
      {R"({"failed_versions":[]})", "JSON array cannot be read as field UpdaterState.failed_versions, an object"},
      {R"({"failed_versions":{"2.0.0":"noon"}})",
       "JSON string cannot be read as the time version 2.0.0 failed, a number"},
      {R"({"version_floor":2})", "JSON number cannot be read as field UpdaterState.version_floor, a string"},
      {R"({"installed_agent":"ko-service.exe"})",
       "JSON string cannot be read as field UpdaterState.installed_agent, an object"},
      {R"({"installed_agent":{"file":1}})",
       "JSON number cannot be read as field UpdaterState.installed_agent.file, a string"},
      // A field is named as the updater writes it, whatever the file's spelling.
      {R"({"installed_agent":{"file":"a","Pending_SHA256":[]}})",
       "JSON array cannot be read as field UpdaterState.installed_agent.pending_sha256, a string"},
      // The floor is read first.
      {R"({"installed_agent":1,"version_floor":2})",
       "JSON number cannot be read as field UpdaterState.version_floor, a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const auto decoded = UpdaterState::Decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
  EXPECT_TRUE(UpdaterState::Decode("null").has_value());
  EXPECT_TRUE(UpdaterState::Decode("{}").has_value());
}

}  // namespace
}  // namespace korvex::updater
