/*
 * Turns a raw r-and-s pair into DER for a signer that produces the fixed-size form, and locates
 * the test key in test-trust beside the fake_agent binary.
 */
#include "support/release_signing.h"

#include <algorithm>

#include "base/file_io.h"
#include "base/path.h"
#include "crypto/ecdsa_p256.h"
#include "support/binary_path.h"

namespace korvex::testing {

std::string DerSignature(std::string_view raw) {
  crypto::P256Signature signature{};
  std::copy_n(raw.begin(), std::min(raw.size(), signature.size()), signature.begin());
  return crypto::P256SignatureToDer(signature);
}

std::string BuildKeyPath() {
  return JoinPath({SplitPath(BinaryPath("fake_agent")).first, "test-trust", "update-key.der"});
}

}  // namespace korvex::testing
