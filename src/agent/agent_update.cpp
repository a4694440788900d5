// The agent's update steps: install and update from the current metadata,
// and the backups around an update.
#include <string>

#include "agent/agent.h"
#include "base/file_io.h"
#include "base/path.h"
#include "install/install_dir.h"
#include "log/logger.h"

namespace korvex::agent {

Status Agent::DownloadBinary() {
  // An empty name would make the install directory itself the target.
  if (metadata_->filename.empty()) return Fail("the binary's file name is empty");
  return client_->DownloadBinary(metadata_->download_url_v2, exec_path_);
}

Status Agent::WriteConfigFile() {
  return install::WriteInstallFile(dir_, metadata_->config_name, backend::EncodeAgentConfig(metadata_->config));
}

void Agent::Install() {
  if (auto downloaded = DownloadBinary(); !downloaded) {
    LogError(downloaded.error().message());
    return;
  }
  if (auto config = WriteConfigFile(); !config) LogError(config.error().message());
  if (auto registered = Register(); !registered) {
    LogError(Error::Wrap("could not install service " + exec_path_, registered.error()).message());
    // Without its binary the next pass sees no agent and installs afresh.
    if (auto removed = RemoveFile(exec_path_); !removed) {
      LogError(Error::Wrap("failed to remove " + exec_path_, removed.error()).message());
    }
    return;
  }
  if (auto started = Start(); !started) {
    LogError(Error::Wrap("could not start service " + exec_path_, started.error()).message());
    (void)Unregister();
    return;
  }
  LogInfo("successfully installed " + metadata_->filename + " in version " + metadata_->version);
}

Status Agent::Update() {
  sleep_(std::chrono::seconds(1));
  (void)Stop();
  (void)Unregister();
  if (auto downloaded = DownloadBinary(); !downloaded) {
    LogError(downloaded.error().message());
    return downloaded;
  }
  if (auto config = WriteConfigFile(); !config) LogError(config.error().message());
  if (!Register()) return Fail("failed to install service");
  if (!Start()) return Fail("failed to start service");
  LogInfo("successfully updated korvex-service to version " + metadata_->version);
  RemoveBackups();
  return {};
}

Status Agent::SaveBackup(std::string_view name) {
  return install::CopyIntoInstallDir(dir_, JoinPath({dir_, name}), std::string(name) + ".bak");
}

Status Agent::RestoreBackup(std::string_view name) {
  return install::CopyIntoInstallDir(dir_, JoinPath({dir_, std::string(name) + ".bak"}), name);
}

void Agent::RemoveBackup(std::string_view name) { (void)RemoveFile(JoinPath({dir_, std::string(name) + ".bak"})); }

void Agent::RemoveBackups() {
  RemoveBackup(metadata_->filename);
  RemoveBackup(metadata_->config_name);
}

Status Agent::Backup() {
  Status binary = SaveBackup(metadata_->filename);
  if (!binary) {
    binary = Fail(Error::Wrap("error on binary backup", binary.error()));
    LogError(binary.error().message());
    return binary;
  }
  if (auto saved = SaveBackup(metadata_->config_name); !saved) {
    LogError(Error::Wrap("error on config backup", saved.error()).message());
  }
  return {};
}

Status Agent::Restore() {
  (void)Unregister();
  bool binary_back = false;
  if (auto restored = RestoreBackup(metadata_->filename); !restored) {
    LogError(Error::Wrap("error on binary restore", restored.error()).message());
  } else if (auto runnable = MakeExecutable(exec_path_); !runnable) {
    LogError(Error::Wrap("error on binary restore", runnable.error()).message());
  } else {
    binary_back = true;
  }
  bool config_back = false;
  if (auto restored = RestoreBackup(metadata_->config_name); !restored) {
    LogError(Error::Wrap("error on config restore", restored.error()).message());
  } else {
    config_back = true;
  }
  if (!Register()) return Fail("restoring old version did not work. service install failed");
  const bool started = Start().has_value();
  if (!started) {
    LogWarning("Restoring to an old version failed. Removing the service and binary to ensure a clean re-install");
    (void)Unregister();
    if (!RemoveFile(exec_path_)) LogError("failed to remove " + exec_path_);
  }
  // A backup that could not be copied back is the last good agent: it stays.
  if (binary_back) RemoveBackup(metadata_->filename);
  if (config_back) RemoveBackup(metadata_->config_name);
  if (started && binary_back) LogInfo("restored previous working version of korvex-service");
  return {};
}

}  // namespace korvex::agent
