// The updater's state file in the install directory: the versions of the
// agent that failed their health window, so that later passes, and a
// restarted updater, do not install them again for a day; the version
// floor, the highest version installed from a signed release statement,
// below which a replayed older release is refused; and the agent's binary
// as the updater last put it in place, so that nothing else runs under its
// name; and the host's rollout secret (updater/rollout_position), made once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/install_dir.h"

namespace korvex::updater {

inline constexpr const char* kStateFileName = install::kUpdaterStateFileName;
inline constexpr std::chrono::hours kFailedVersionSkip{24};

// The agent's binary as the updater installed, updated or restored it.
struct InstalledAgent {
  std::string file;    // its name in the install directory (the metadata's Filename)
  std::string sha256;  // of its bytes, lower-case hexadecimal
  // A verified binary about to be put in its place: written before the
  // rename, so that a crash between the two leaves a binary that is known.
  std::string pending_sha256;

  // Whether bytes of this SHA-256 are the installed binary: the recorded
  // one, or the pending one a crash may have left in its place.
  [[nodiscard]] bool Holds(std::string_view digest) const {
    return digest == sha256 || (!pending_sha256.empty() && digest == pending_sha256);
  }
  friend bool operator==(const InstalledAgent&, const InstalledAgent&) = default;
};

class UpdaterState {
 public:
  using Clock = std::chrono::system_clock;

  // The file in `dir`; a missing file is an empty record. An unreadable one
  // is an error: the caller logs it and goes on with an empty record.
  [[nodiscard]] static Result<UpdaterState> Load(const std::string& dir);
  [[nodiscard]] static Result<UpdaterState> Decode(std::string_view bytes);

  // Whether the version failed less than kFailedVersionSkip before `now`.
  [[nodiscard]] bool Skips(const std::string& version, Clock::time_point now) const;
  // Notes the failure and forgets those that no longer count.
  void Record(const std::string& version, Clock::time_point now);

  // The floor; empty while no signed release was installed.
  [[nodiscard]] const std::string& floor() const { return floor_; }
  // Whether `version` is below the floor. Texts that are no versions ("latest")
  // are never below it.
  [[nodiscard]] bool BelowFloor(const std::string& version) const;
  // Raises the floor to `version` when it is a version above it.
  void RaiseFloor(const std::string& version);

  // The binary the updater last put in place; none on a host set up before
  // the record was kept.
  [[nodiscard]] const std::optional<InstalledAgent>& installed() const { return installed_; }
  void RecordInstalled(InstalledAgent agent) { installed_ = std::move(agent); }

  // The secret this host's rollout positions are drawn from; empty until
  // one was made.
  [[nodiscard]] const std::string& rollout_secret() const { return rollout_secret_; }
  void SetRolloutSecret(std::string secret) { rollout_secret_ = std::move(secret); }

  [[nodiscard]] std::string Encode() const;
  // A staged write of the file in `dir`.
  [[nodiscard]] Status Save(const std::string& dir) const;

 private:
  std::map<std::string, std::int64_t> failed_at_;  // version -> seconds since the epoch
  std::string floor_;
  std::optional<InstalledAgent> installed_;
  std::string rollout_secret_;
};

}  // namespace korvex::updater
