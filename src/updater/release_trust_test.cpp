#include "updater/release_trust.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "support/release_signing.h"

namespace korvex::updater {
namespace {

TEST(ReleaseTrust, KeysAreDecodedAndADamagedOneTrustsNothing) {
  const std::string der = korvex::testing::ReleaseSigner::Stranger().PublicKeyDer();
  const std::string base64 =
      crypto::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));

  EXPECT_TRUE(ReleaseTrustOf("").signing_keys.empty());
  EXPECT_EQ(ReleaseTrustOf(base64).signing_keys, std::vector<std::string>{der});
  // The leading and doubled blanks are skipped, while not-base64 fails to decode and keeps its
  // place as an empty string, so two entries result.
  EXPECT_EQ(ReleaseTrustOf(" " + base64 + "  not-base64 ").signing_keys, (std::vector<std::string>{der, ""}));
}

// The test presets build in the test key that the test backend signs with.
TEST(ReleaseTrust, TheTestBuildTrustsItsTestKey) {
  EXPECT_EQ(BuiltInReleaseTrust().signing_keys,
            std::vector<std::string>{korvex::testing::ReleaseSigner::BuildKey().PublicKeyDer()});
}

// Only a build without publisher keys notes it in its usage; the test build
// has its test key.
TEST(ReleaseTrust, TheUsageNotesABuildWithoutKeys) {
  EXPECT_EQ(UsageNoteOf(ReleaseTrustOf("")),
            "This build does not check agent signatures (built with KORVEX_ALLOW_UNSIGNED_AGENTS).");
  EXPECT_EQ(UsageNoteOf(BuiltInReleaseTrust()), "");
  // A damaged key still counts as a key: that build refuses every release.
  EXPECT_EQ(UsageNoteOf(ReleaseTrustOf("not-base64")), "");
}

}  // namespace
}  // namespace korvex::updater
