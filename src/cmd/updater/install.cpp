// Installing and updating the agent from the current metadata.
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "cmd/updater/ko-service.h"
#include "log/logger.h"
#include "pkg/utils/utils.h"

namespace korvex::updater {

Status KorvexService::downloadService() {
  return Api->DownloadBinary(MetaData->Download_url_v2, MetaData->Filename);
}

Status KorvexService::downloadConfig() {
  return utils::CreateFile(MetaData->Config_name, api::EncodeKorvexServiceConfig(MetaData->Config));
}

// Runs download, configuration, registration and start in that order, because the agent's own
// binary carries out the service commands. Errors end up in the log, as nothing is returned.
void KorvexService::install() {
  if (auto downloaded = downloadService(); !downloaded) {
    LogError(downloaded.error().message());
    return;
  }
  // A failed configuration write does not end the installation; only the binary is indispensable
  // here.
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

// The running agent is stopped and unregistered before its binary is downloaded again. Both
// results are dropped, so an agent that was already stopped does not block the update.
Status KorvexService::update() {
  Pause(std::chrono::seconds(1));
  (void)stopKorvexService();
  (void)uninstallKorvexService();
  if (auto downloaded = downloadService(); !downloaded) {
    LogError(downloaded.error().message());
    return downloaded;
  }
  if (auto config = downloadConfig(); !config) LogError(config.error().message());
  // From the download on, each error return leaves the ".bak" files in place; they are deleted
  // only once the new version has started.
  if (!installKorvexService()) return Fail("failed to install service");
  if (!startKorvexService()) return Fail("failed to start service");
  LogInfo("successfully updated korvex-service to version " + MetaData->Version);
  (void)RemoveFile(JoinPath({Dir, MetaData->Filename + ".bak"}));
  (void)RemoveFile(JoinPath({Dir, MetaData->Config_name + ".bak"}));
  return {};
}

}  // namespace korvex::updater
