#include "updater/release_gate.h"

#include <gtest/gtest.h>

#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

// With publisher keys, what a signed release may be before anything of it
// is fetched: a version, not below the build's floor, nor the host's.
TEST(ReleaseGate, AdmitsOnlyVersionsAtOrAboveBothFloors) {
  auto client = backend::BackendClient::Create("http://127.0.0.1:9/", {});
  ASSERT_TRUE(client.has_value());
  const backend::ReleaseVerifier signed_releases(
      {.signing_keys = {korvex::testing::ReleaseSigner::Stranger().PublicKeyDer()}});
  const backend::ReleaseVerifier unsigned_releases;
  korvex::testing::TempDir dir;
  const struct {
    const char* version;
    const char* build_floor;
    const char* host_floor;
    bool with_keys;
    const char* refusal;  // "" when admitted
  } kCases[] = {
      {"2.0.0", "", "", true, ""},
      {"2.0.0", "2.0.0", "1.0.0", true, ""},
      {"1.9.9", "2.0.0", "", true,
       "korvex-service version 1.9.9 is refused: it is older than version 2.0.0, the lowest version this build installs"},
      {"1.9.9", "", "2.0.0", true,
       "korvex-service version 1.9.9 is refused: it is older than version 2.0.0, "
       "the version floor of this host's signed releases"},
      {"latest", "", "", true, "korvex-service version \"latest\" is refused: a signed release names a version"},
      {"v2.0.0", "", "", true, "korvex-service version \"v2.0.0\" is refused: a signed release names a version"},
      // Without keys there is no statement to trust, and no floor.
      {"latest", "2.0.0", "", false, ""},
      {"1.0.0", "2.0.0", "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.version) + " / " + c.build_floor + " / " + c.host_floor);
    const ReleaseGate gate(**client, c.with_keys ? signed_releases : unsigned_releases, c.build_floor, {});
    auto release = agent::AgentRelease::Make({.filename = "ko-service.exe", .version = c.version}, dir.path());
    ASSERT_TRUE(release.has_value()) << release.error().message();
    UpdaterState state;
    state.RaiseFloor(c.host_floor);
    const Status admitted = gate.AdmitTarget(*release, state);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(admitted.has_value()) << admitted.error().message();
    } else {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace korvex::updater
