// Authenticode signatures for tests, made on the host by osslsigncode with
// the throwaway test publisher that a Windows build with KORVEX_TEST_TRUST
// makes at configure time (cmake/publisher_root.cmake). Signing needs the
// host's programs, so it works under Wine only.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::testing {

// Who signs, each a certificate of the test publisher's directory.
enum class TestSigner {
  kPublisher,  // the code-signing certificate the test root issued
  kImpostor,   // self-signed, with the publisher certificate's subject name
  kLookalike,  // issued by a root of the test root's name and serial number, sent along
  kLookalikeWithoutRoot,  // the same, the look-alike root left out
};

// False where the file cannot be signed: on Windows proper, or in a build
// without the test publisher.
[[nodiscard]] bool CanSignForTest();

// The test publisher's root certificate, DER: what a test pins.
[[nodiscard]] Result<std::string> TestPublisherRoot();

// Signs the file `in` into `out` (this process's paths; `out` is replaced):
// SHA-256, no time stamp. Waits for the host's signer for a minute at most.
[[nodiscard]] Status SignForTest(const std::string& in, const std::string& out, TestSigner signer);

}  // namespace korvex::testing
