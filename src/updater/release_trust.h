// The trust in agent releases that this build carries: the publisher keys
// set when it was configured.
#pragma once

#include <string>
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

// The lowest version any signed release may have, as this build was
// configured (KORVEX_VERSION_FLOOR); empty for none.
[[nodiscard]] std::string BuiltInVersionFloor();

// The -h text's last line in a build without publisher keys, which only
// KORVEX_ALLOW_UNSIGNED_AGENTS lets configure.
inline constexpr std::string_view kUnsignedBuildNote =
    "This build does not check agent signatures (built with KORVEX_ALLOW_UNSIGNED_AGENTS).";

// kUnsignedBuildNote when the trust has no signing key; empty otherwise.
[[nodiscard]] std::string_view UsageNoteOf(const backend::ReleaseTrust& trust);

}  // namespace korvex::updater
