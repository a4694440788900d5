// The updater's own configuration file, "korvex-service-updater.json" in the
// install directory: the backend's base URL, the health window after an
// update, and when and in which turn this host takes an update. Read once by the update task; its address is written by the
// command line's -apiURL (an installer's way to configure a host).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/install_dir.h"
#include "updater/update_window.h"

namespace korvex::updater {

inline constexpr const char* kConfigFileName = install::kUpdaterConfigFileName;

struct UpdaterConfig {
  std::string api_url;  // required, non-empty
  // "health_check_seconds": how long a new agent must keep running before
  // the update is kept; 0 turns the watch off.
  std::chrono::seconds health_check{120};
  // "max_binary_mib": the largest agent binary downloaded, 1 to 65536.
  std::uint64_t max_binary_mib = 1024;
  // "pass_limit_minutes": how long one pass may run before the service ends
  // it with everything it started, 1 to 10080.
  std::chrono::minutes pass_limit{120};
  // "update_window": when a running agent may be stopped for an update;
  // none: at any time.
  std::optional<UpdateWindow> update_window;
  // "rollout_position": this host's place in every staged rollout, 0 (the
  // first) to 1 (the last), in place of the one drawn from its secret.
  std::optional<double> rollout_position;
};

// The record of the file's bytes: the decoder's error (see
// base/json_decode.h), "missing configuration parameter 'api_url'", or
// "health_check_seconds must be a whole number of seconds from 0 to 86400",
// "max_binary_mib must be a whole number from 1 to 65536",
// "pass_limit_minutes must be a whole number from 1 to 10080", the update
// window's (ParseUpdateWindow) or "rollout_position must be a number from 0
// to 1".
[[nodiscard]] Result<UpdaterConfig> DecodeUpdaterConfig(std::string_view bytes);

// Reads the file in dir. With `announce`, logs "Trying to load %s" first and
// "Loaded configuration from %s" on success. Errors: "configuration file PATH not
// available" when it cannot be opened, the decoder's error (see
// base/json_decode.h), or "missing configuration parameter 'api_url'".
[[nodiscard]] Result<UpdaterConfig> LoadConfiguration(const std::string& dir, bool announce = true);

// Sets "api_url" in the file in dir to `url`, an absolute http:// or https://
// address with a host, and keeps every other member. The file is made when
// missing and replaced whole (staged, synced, renamed) otherwise. A file
// that does not hold a JSON object is left alone: "cannot set the backend's
// address in PATH: REASON". Other errors: the URL parser's (masked), "the
// backend's address must be an http:// or https:// URL with a host, in
// ASCII: URL" (masked), or the file system's.
[[nodiscard]] Status StoreApiUrl(const std::string& dir, std::string_view url);

}  // namespace korvex::updater
