// The updater's own configuration file, "korvex-service-updater.json" in the
// install directory: the backend's base URL. Read once by the update task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::updater {

inline constexpr char kConfigFileName[] = "korvex-service-updater.json";

struct UpdaterConfig {
  std::string api_url;  // required, non-empty
};

// The record of the file's bytes: the decoder's error (see
// base/json_decode.h) or "missing configuration parameter 'api_url'".
[[nodiscard]] Result<UpdaterConfig> DecodeUpdaterConfig(std::string_view bytes);

// Reads the file in dir. Logs "Trying to load %s" first and "Loaded
// configuration from %s" on success. Errors: "configuration file PATH not
// available" when it cannot be opened, the decoder's error (see
// base/json_decode.h), or "missing configuration parameter 'api_url'".
[[nodiscard]] Result<UpdaterConfig> LoadConfiguration(const std::string& dir);

}  // namespace korvex::updater
