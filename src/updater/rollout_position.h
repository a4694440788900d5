// A host's place in a staged rollout: a number in [0, 1) that is the same
// for this host and one release every time it is asked, new for each
// release (so that the same hosts are not always first), and uniform over a
// fleet. It is drawn from a random secret the updater makes once and keeps
// in its state file, never from anything that names the machine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::updater {

// The secret's length in bytes; it is kept as lower-case hexadecimal.
inline constexpr std::size_t kRolloutSecretBytes = 32;

// A new secret from the system's secure random source.
[[nodiscard]] Result<std::string> MakeRolloutSecret();

// The host's position in the stage of `version` of `component`: the first
// 53 bits of SHA-256 over the secret, the component and the version (each
// ended by a zero byte) as a fraction of 2^53.
[[nodiscard]] Result<double> RolloutPosition(std::string_view secret, std::string_view component,
                                             std::string_view version);

}  // namespace korvex::updater
