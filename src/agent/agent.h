// KorvexService: the managed agent's lifecycle object. The update task makes
// it and is its only user, except for the last control command, which the
// service's stop handler may kill from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/client.h"
#include "backend/metadata.h"
#include "base/error.h"
#include "base/process.h"

namespace korvex::updater {

// How long "-status" may run before it is killed.
inline constexpr std::chrono::milliseconds kStatusQueryLimit{60'000};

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
  [[nodiscard]] Status startKorvexService() { return controlKorvexService("start"); }
  [[nodiscard]] Status stopKorvexService() { return controlKorvexService("stop"); }
  // Stop (result ignored), then uninstall; the uninstall's result.
  [[nodiscard]] Status uninstallKorvexService();
  // Uninstall (result ignored), then install; the install's result.
  [[nodiscard]] Status installKorvexService();
  // "-status" printed "1" (line feeds, blanks and tabs removed). A query that
  // cannot run, fails or outlives kStatusQueryLimit logs "error reading
  // korvex-service status: %v" and counts as not running.
  [[nodiscard]] bool isRunning();

  // Downloads the binary and writes the configuration file of MetaData,
  // then registers and starts the agent; the outcome is logged only.
  void install();
  // Replaces the installed agent by the one of MetaData; an error tells the
  // caller to restore the backup. Backups are deleted on success.
  [[nodiscard]] Status update();
  // Copies the binary and the configuration file to NAME.bak; failures are
  // logged and never stop the update that follows.
  void backup();
  // Copies the backups back, registers and starts the old agent; when it
  // will not start, removes the agent entirely for a clean install.
  [[nodiscard]] Status restore();

  // How update's pause before it begins is taken; tests shorten it.
  std::function<void(std::chrono::milliseconds)> Pause = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };

  // Kills the last control command's process if it still runs and refuses
  // every later one, which would outlive the stopping process; called by the
  // stop handler. Failures (never started, already ended) are ignored.
  void killLastCommand();
  // Whether killLastCommand ran: the pass in progress is being cut off.
  [[nodiscard]] bool stopping();

 private:
  // Applies "version.json" in Dir: the four download fields are overwritten
  // together, or on error none is. A missing file is no error.
  [[nodiscard]] Status loadCustomMetaData(api::ComponentMetaData& metadata) const;

  [[nodiscard]] Status downloadService();
  [[nodiscard]] Status downloadConfig();
  // Copies install dir + name to name + ".bak" (restoring: the other way).
  [[nodiscard]] Status backupFile(std::string_view name, bool restoring);
  [[nodiscard]] Status restoreFile(std::string_view name) { return backupFile(name, true); }

  std::mutex cmd_mutex_;            // guards cmd and stopping_: the update task and Stop
  std::shared_ptr<Command> cmd;     // last control command, kept after it ended
  bool stopping_ = false;           // set by killLastCommand; no command starts after it
};

}  // namespace korvex::updater
