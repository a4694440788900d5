#include "updater/rollout_position.h"

#include <array>
#include <cstdint>

#include "crypto/cipher.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"

namespace korvex::updater {

Result<std::string> MakeRolloutSecret() {
  std::array<std::uint8_t, kRolloutSecretBytes> bytes{};
  if (auto filled = crypto::SecureRandom(bytes); !filled) {
    return Fail(Error::Wrap("error making the rollout secret", filled.error()));
  }
  return crypto::LowerHex(bytes);
}

Result<double> RolloutPosition(std::string_view secret, std::string_view component, std::string_view version) {
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(hash.error());
  constexpr char kEnd[1] = {'\0'};
  for (const std::string_view part : {secret, component, version}) {
    if (auto fed = hash->Update(part); !fed) return Fail(fed.error());
    if (auto fed = hash->Update(kEnd); !fed) return Fail(fed.error());
  }
  auto digest = hash->Finish();
  if (!digest) return Fail(digest.error());
  std::uint64_t leading = 0;
  for (int i = 0; i < 8; ++i) leading = (leading << 8) | (*digest)[i];
  // 53 bits: every value is exact in a double, and the largest is below 1.
  return static_cast<double>(leading >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

}  // namespace korvex::updater
