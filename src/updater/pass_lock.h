// One update pass at a time per host: an administrator's console run and the
// service must not work on one install directory together. The lock is a
// file in the install directory, which only the system's accounts may
// write, so no user can create or hold it to keep passes from running
// (File::TryLock on a file only SYSTEM and Administrators may open, mode
// 0600 on POSIX). The system releases it when its holder dies, so a killed
// process never blocks the next pass.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvex::updater {

class PassLock {
 public:
  // Takes the lock in `dir`, the install directory, without waiting:
  // nothing when another process (or another PassLock) holds it. A missing
  // directory holds nothing anyone works on yet: the pass goes ahead.
  [[nodiscard]] static Result<std::optional<PassLock>> TryAcquire(const std::string& dir);

  PassLock(PassLock&&) noexcept;
  PassLock& operator=(PassLock&&) noexcept;
  ~PassLock();

 private:
  struct Impl;  // the open lock file
  explicit PassLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex::updater
