#include "crypto/publisher_pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/authenticode_signing_windows.h"
#include "support/binary_path.h"
#include "support/temp_dir.h"

namespace korvex::crypto {
namespace {

using testing::TestSigner;
using ::testing::HasSubstr;

// The fake agent as an agent binary, signed by one of the test publisher's
// signers or not at all, then perhaps changed by one byte; pinned is the
// test publisher's root.
TEST(VerifyPublisher, AcceptsOnlyAnUnchangedBinarySignedUnderThePin) {
  if (!testing::CanSignForTest()) GTEST_SKIP() << "signing needs the host's osslsigncode, under Wine";
  auto pinned = testing::TestPublisherRoot();
  ASSERT_TRUE(pinned) << pinned.error().message();

  struct Case {
    const char* what;
    std::optional<TestSigner> signer;
    bool changed_after_signing;
    const char* refusal;  // after the path; empty: accepted
    std::uint32_t code;   // the number the refusal carries; 0: none asked for
  };
  const Case cases[] = {
      {"signed by the pinned publisher", TestSigner::kPublisher, false, "", 0},
      {"signed by a self-signed impostor with the publisher's name", TestSigner::kImpostor, false,
       " does not chain to the pinned publisher certificate for code signing", 0x800B0109},  // CERT_E_UNTRUSTEDROOT
      {"signed under a look-alike of the pinned root", TestSigner::kLookalike, false,
       " does not chain to the pinned publisher certificate for code signing", 0x800B0109},
      // A partial chain: Wine 8's policy passes it (no number), its status does not.
      {"signed under a look-alike root left out of the signature", TestSigner::kLookalikeWithoutRoot, false,
       " does not chain to the pinned publisher certificate for code signing", 0},
      {"unsigned", std::nullopt, false, " carries no Authenticode signature", kTrustNoSignature},
      {"changed after signing", TestSigner::kPublisher, true, " does not verify: 0x80096010", 0x80096010},
  };
  const std::string program = testing::BinaryPath("fake_agent");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string binary = dir.Join("ko-service.exe");
    if (c.signer) {
      const Status signed_binary = testing::SignForTest(program, binary, *c.signer);
      ASSERT_TRUE(signed_binary) << signed_binary.error().message();
    } else {
      auto bytes = testing::ReadWholeFile(program);
      ASSERT_TRUE(bytes && testing::WriteWholeFile(binary, *bytes));
    }
    if (c.changed_after_signing) {
      auto bytes = testing::ReadWholeFile(binary);
      ASSERT_TRUE(bytes);
      (*bytes)[bytes->size() / 4] ^= 1;  // in the image, far from the signature after it
      ASSERT_TRUE(testing::WriteWholeFile(binary, *bytes));
    }

    const Status verified = VerifyPublisher(binary, *pinned);
    if (c.refusal[0] == '\0') {
      EXPECT_TRUE(verified) << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message(), HasSubstr(binary + c.refusal));
    if (c.code != 0) EXPECT_TRUE(verified.error().Is(c.code)) << verified.error().message();
  }
}

}  // namespace
}  // namespace korvex::crypto
