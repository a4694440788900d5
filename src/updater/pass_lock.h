// One update pass at a time per host: an administrator's console run and the
// service must not work on one install directory together. A named mutex in
// the global namespace on Windows, a lock on the install directory itself
// elsewhere (flock); either is released by the system when its holder dies, so a
// killed process never blocks the next pass.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvex::updater {

// The Windows mutex's name.
inline constexpr char kPassMutexName[] = "Global\\korvex-service-updater-pass";

class PassLock {
 public:
  // Takes the lock without waiting: nothing when another process holds it.
  // `dir`: the install directory (POSIX only).
  [[nodiscard]] static Result<std::optional<PassLock>> TryAcquire(const std::string& dir);

  PassLock(PassLock&&) noexcept;
  PassLock& operator=(PassLock&&) noexcept;
  ~PassLock();

 private:
  struct Impl;  // the platform's half
  explicit PassLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex::updater
