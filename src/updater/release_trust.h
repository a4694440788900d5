// The trust in agent releases that this build carries: the publisher keys
// set when it was configured.
#pragma once

#include <string_view>

#include "backend/release_verifier.h"

namespace korvex::updater {

// The trust of the publisher keys in `keys` (Base64 DER, separated by
// blanks). A key that does not decode stays in the list as an empty key,
// which matches no signature: a damaged build refuses every release rather
// than accept any.
[[nodiscard]] backend::ReleaseTrust ReleaseTrustOf(std::string_view keys);

// ReleaseTrustOf the keys this build was configured with, and the
// Authenticode publisher root it pins, if any.
[[nodiscard]] backend::ReleaseTrust BuiltInReleaseTrust();

}  // namespace korvex::updater
