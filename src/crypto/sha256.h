// SHA-256 over bytes fed in pieces: CNG on Windows, OpenSSL's libcrypto
// elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace korvex::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // A fresh hash; fails only when the platform's provider is unavailable.
  [[nodiscard]] static Result<Sha256> Create();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  [[nodiscard]] Status Update(std::span<const char> bytes);
  // The digest; the hash is spent afterwards.
  [[nodiscard]] Result<Sha256Digest> Finish();

 private:
  struct Impl;  // the platform's half
  explicit Sha256(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex::crypto
