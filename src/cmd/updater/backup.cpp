// Backups of the agent's binary and configuration file around an update.
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "cmd/updater/ko-service.h"
#include "log/logger.h"
#include "pkg/utils/utils.h"

namespace korvex::updater {

// Copies a file to its ".bak" name, or back when restoring. For "agent.exe" the source is
// agent.exe and the target agent.exe.bak; restoring swaps the two. The source is a full path, the
// target a bare name.
Status KorvexService::backupFile(std::string_view name, bool restoring) {
  auto location = utils::GetInstallPath();
  if (!location) return Fail(location.error());
  const std::string backup_name = std::string(name) + ".bak";
  const std::string from = JoinPath({location->dir, restoring ? std::string_view(backup_name) : name});
  return utils::CopyIntoInstallDir(from, restoring ? name : std::string_view(backup_name));
}

// MetaData must be set before this call. The two copies are independent, and a failure is logged
// rather than returned, so the caller does not learn of it.
void KorvexService::backup() {
  if (auto saved = backupFile(MetaData->Filename, false); !saved) {
    LogError(Error::Wrap("error on binary backup", saved.error()).message());
  }
  if (auto saved = backupFile(MetaData->Config_name, false); !saved) {
    LogError(Error::Wrap("error on config backup", saved.error()).message());
  }
}

// The old registration goes first, then the files are put back, then the service is registered and
// started again. File errors are logged and the sequence goes on.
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
  // This early return comes before the clean-up below, so the ".bak" files stay in place.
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
