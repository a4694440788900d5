// KorvexService: the managed agent's lifecycle object. The update task makes
// it and is its only user, except for the last control command, which the
// service's stop handler may kill from another thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "pkg/api/client.h"
#include "pkg/api/metadata.h"

namespace korvex::updater {

// The local override file "version.json" in the install directory.
inline constexpr char kCustomVersionsFileName[] = "version.json";

// Its "korvex_service" member; keys in any letter case, missing ones empty.
struct CustomServiceVersion {
  std::string BaseDownloadPath;  // "base_download_path": a URL
  std::string Version;           // "version"
  std::string Cluster;           // "cluster": a path segment before the version
  std::string ServiceName;       // "service_name": the binary's file name
};

struct CustomVersions {
  CustomServiceVersion Service;  // "korvex_service"
};

// Decodes the first JSON value of the bytes into the override record.
[[nodiscard]] Result<CustomVersions> DecodeCustomVersions(std::string_view bytes);

class KorvexService {
 public:
  std::shared_ptr<api::KorvexAPIclient> Api;         // the backend client, for downloads
  std::optional<api::ComponentMetaData> MetaData;  // the last successful cycle's record
  std::string Dir;       // the install directory
  std::string ExecPath;  // full path of the agent binary

  // Fixes the install directory (from the registry), applies "version.json"
  // to the record (a failure there is logged as a warning and the record
  // stays as given), and sets ExecPath and MetaData. Errors: the install
  // directory's, or a Filename or Config_name that would leave the install
  // directory (they name files that are written and run). On error nothing
  // changes.
  [[nodiscard]] Status SetMetaData(api::ComponentMetaData metadata);

  // Runs the agent with "-service" and the action in Dir, its standard
  // streams on the null device, and waits for it without a time limit.
  // The command is kept as the last control command before it starts.
  [[nodiscard]] Status controlKorvexService(std::string_view action);

  // Kills the last control command's process if it still runs; called by the
  // stop handler. Failures (never started, already ended) are ignored.
  void killLastCommand();

 private:
  // Applies "version.json" in Dir: the four download fields are overwritten
  // together, or on error none is. A missing file is no error.
  [[nodiscard]] Status loadCustomMetaData(api::ComponentMetaData& metadata) const;

  std::mutex cmd_mutex_;            // guards cmd: written by the update task, read by Stop
  std::shared_ptr<Command> cmd;     // last control command, kept after it ended
};

}  // namespace korvex::updater
