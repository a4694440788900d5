// The agent's update steps: install and update from the current metadata,
// and the backups around an update.
#include <string>

#include "agent/agent.h"
#include "base/file_io.h"
#include "base/path.h"
#include "install/install_dir.h"
#include "log/logger.h"

namespace korvex::updater {

Status KorvexService::downloadService() {
  return Api->DownloadBinary(MetaData->Download_url_v2, MetaData->Filename);
}

Status KorvexService::downloadConfig() {
  return utils::CreateFile(MetaData->Config_name, api::EncodeKorvexServiceConfig(MetaData->Config));
}

void KorvexService::install() {
  if (auto downloaded = downloadService(); !downloaded) {
    LogError(downloaded.error().message());
    return;
  }
  if (auto config = downloadConfig(); !config) LogError(config.error().message());
  if (auto registered = installKorvexService(); !registered) {
    LogError(Error::Wrap("could not install service " + ExecPath, registered.error()).message());
    // Without its binary the next pass sees no agent and installs afresh.
    if (auto removed = RemoveFile(ExecPath); !removed) {
      LogError(Error::Wrap("failed to remove " + ExecPath, removed.error()).message());
    }
    return;
  }
  if (auto started = startKorvexService(); !started) {
    LogError(Error::Wrap("could not start service " + ExecPath, started.error()).message());
    (void)uninstallKorvexService();
    return;
  }
  LogInfo("successfully installed " + MetaData->Filename + " in version " + MetaData->Version);
}

Status KorvexService::update() {
  Pause(std::chrono::seconds(1));
  (void)stopKorvexService();
  (void)uninstallKorvexService();
  if (auto downloaded = downloadService(); !downloaded) {
    LogError(downloaded.error().message());
    return downloaded;
  }
  if (auto config = downloadConfig(); !config) LogError(config.error().message());
  if (!installKorvexService()) return Fail("failed to install service");
  if (!startKorvexService()) return Fail("failed to start service");
  LogInfo("successfully updated korvex-service to version " + MetaData->Version);
  (void)RemoveFile(JoinPath({Dir, MetaData->Filename + ".bak"}));
  (void)RemoveFile(JoinPath({Dir, MetaData->Config_name + ".bak"}));
  return {};
}

Status KorvexService::backupFile(std::string_view name, bool restoring) {
  auto location = utils::GetInstallPath();
  if (!location) return Fail(location.error());
  const std::string backup_name = std::string(name) + ".bak";
  const std::string from = JoinPath({location->dir, restoring ? std::string_view(backup_name) : name});
  return utils::CopyIntoInstallDir(from, restoring ? name : std::string_view(backup_name));
}

void KorvexService::backup() {
  if (auto saved = backupFile(MetaData->Filename, false); !saved) {
    LogError(Error::Wrap("error on binary backup", saved.error()).message());
  }
  if (auto saved = backupFile(MetaData->Config_name, false); !saved) {
    LogError(Error::Wrap("error on config backup", saved.error()).message());
  }
}

Status KorvexService::restore() {
  (void)uninstallKorvexService();
  if (auto restored = restoreFile(MetaData->Filename); !restored) {
    LogError(Error::Wrap("error on binary restore", restored.error()).message());
  } else if (auto runnable = MakeExecutable(ExecPath); !runnable) {
    LogError(Error::Wrap("error on binary restore", runnable.error()).message());
  }
  if (auto restored = restoreFile(MetaData->Config_name); !restored) {
    LogError(Error::Wrap("error on config restore", restored.error()).message());
  }
  if (!installKorvexService()) return Fail("restoring old version did not work. service install failed");
  bool started = startKorvexService().has_value();
  if (!started) {
    LogWarning("Restoring to an old version failed. Removing the service and binary to ensure a clean re-install");
    (void)uninstallKorvexService();
    if (!RemoveFile(ExecPath)) LogError("failed to remove " + ExecPath);
  }
  (void)RemoveFile(JoinPath({Dir, MetaData->Filename + ".bak"}));
  (void)RemoveFile(JoinPath({Dir, MetaData->Config_name + ".bak"}));
  if (started) LogInfo("restored previous working version of korvex-service");
  return {};
}

}  // namespace korvex::updater
