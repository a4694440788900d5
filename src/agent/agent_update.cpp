// The agent's update steps: the verified download, install and update, the
// backups around an update and the health window after it.
#include <string>

#include "agent/agent.h"
#include "agent/semver.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/file_digest.h"
#include "install/install_dir.h"
#include "log/logger.h"

namespace korvex::agent {
namespace {

// What Backup records of the binary's backup.
struct BackupRecord {
  std::string version;
  std::string sha256;
};

std::string EncodeBackupRecord(const BackupRecord& record) {
  const json::Value value = {{"version", record.version}, {"sha256", record.sha256}};
  return value.dump();
}

Result<BackupRecord> DecodeBackupRecord(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  auto object = json::ObjectOf(*value, "BackupRecord");
  if (!object) return Fail(object.error());
  BackupRecord record;
  if (*object == nullptr) return record;
  if (auto read = json::ReadString(**object, "version", "BackupRecord.version", record.version); !read) {
    return Fail(read.error());
  }
  if (auto read = json::ReadString(**object, "sha256", "BackupRecord.sha256", record.sha256); !read) {
    return Fail(read.error());
  }
  return record;
}

Result<std::string> Sha256Of(const std::string& path) {
  auto digest = crypto::DigestFile(path);
  if (!digest) return Fail(digest.error());
  return crypto::LowerHex(digest->digest);
}

}  // namespace

Result<StagedFile> Agent::FetchBinary() {
  // SetMetadata refused an empty name, which would make the install
  // directory itself the target.
  auto binary = client_->FetchVerifiedBinary(metadata_->download_url_v2, exec_path_);
  if (!binary) return Fail(binary.error());
  // A mislabelled release would be installed again on every pass, or never
  // replaced: it is refused before the running agent is touched.
  const std::string reported = ProbeInstalledVersion(binary->staging());
  if (reported.empty()) return Fail("the downloaded korvex-service reports no version");
  // A target that is no version ("latest", a build label) cannot be matched:
  // any version the release reports will do.
  const std::string target = "v" + metadata_->version;
  if (IsValidVersion(target) && CompareVersions("v" + reported, target) != 0) {
    return Fail("the downloaded korvex-service reports version " + Quote(reported) + ", not " +
                Quote(metadata_->version));
  }
  return binary;
}

Status Agent::WriteConfigFile() {
  if (metadata_->config_name.empty()) {
    return Fail("no configuration file written for korvex-service: the metadata names none (Config_name is empty)");
  }
  return install::WriteInstallFile(dir_, metadata_->config_name, backend::EncodeAgentConfig(metadata_->config));
}

Status Agent::PutInPlace(StagedFile& binary) {
  if (auto moved = binary.Commit(); !moved) return Fail(Error::Wrap("error writing binary", moved.error()));
  if (auto config = WriteConfigFile(); !config) LogError(config.error().message());
  return {};
}

void Agent::Install(StagedFile binary) {
  if (auto placed = PutInPlace(binary); !placed) {
    LogError(placed.error().message());
    return;
  }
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

Status Agent::Update(StagedFile binary) {
  sleep_(std::chrono::seconds(1), {});
  // From here until the new agent starts, no agent runs.
  (void)Stop();
  (void)Unregister();
  // A stop cut the old agent's commands short: the process ends now, and a
  // binary put in place without its configuration would stay so.
  if (Stopping()) return Fail("the update was not finished: the updater is stopping");
  if (auto placed = PutInPlace(binary); !placed) {
    LogError(placed.error().message());
    return placed;
  }
  if (!Register()) return Fail("failed to install service");
  if (!Start()) return Fail("failed to start service");
  LogInfo("successfully updated korvex-service to version " + metadata_->version);
  return {};
}

bool Agent::StaysRunning(std::chrono::seconds window) {
  for (std::chrono::seconds watched{0}; watched < window; watched += kHealthPoll) {
    sleep_(std::min<std::chrono::seconds>(kHealthPoll, window - watched), {});
    if (Stopping()) return false;  // cut off: the caller keeps what is there
    auto running = IsRunning();
    if (!running) LogError(running.error().message());
    if (!running || !*running) return false;
  }
  return true;
}

Status Agent::SaveBackup(std::string_view name) {
  return install::CopyIntoInstallDir(dir_, JoinPath({dir_, name}), std::string(name) + ".bak");
}

Status Agent::RestoreBackup(std::string_view name) {
  return install::CopyIntoInstallDir(dir_, JoinPath({dir_, std::string(name) + ".bak"}), name);
}

void Agent::RemoveBackup(std::string_view name) {
  if (name.empty()) return;  // no configuration file: nothing was backed up
  (void)RemoveFile(JoinPath({dir_, std::string(name) + ".bak"}));
}

void Agent::RemoveBackups() {
  RemoveBackup(metadata_->filename);
  RemoveBackup(metadata_->config_name);
  (void)RemoveFile(JoinPath({dir_, kBackupRecordFileName}));
}

Status Agent::Backup() {
  // Backups of an earlier, interrupted update must not stand in for this
  // one's.
  RemoveBackups();
  Status binary = SaveBackup(metadata_->filename);
  Result<std::string> digest = binary ? Sha256Of(JoinPath({dir_, metadata_->filename + ".bak"}))
                                      : Result<std::string>(Fail(binary.error()));
  if (digest) {
    binary = install::WriteInstallFile(dir_, kBackupRecordFileName,
                                       EncodeBackupRecord({.version = InstalledVersion(), .sha256 = *digest}));
  } else {
    binary = Fail(digest.error());
  }
  if (!binary) {
    binary = Fail(Error::Wrap("error on binary backup", binary.error()));
    LogError(binary.error().message());
    return binary;
  }
  if (metadata_->config_name.empty()) return {};  // WriteConfigFile says why there is none
  if (auto saved = SaveBackup(metadata_->config_name); !saved) {
    LogError(Error::Wrap("error on config backup", saved.error()).message());
  }
  return {};
}

Status Agent::CheckBackupRecord() {
  auto bytes = ReadWholeFile(JoinPath({dir_, kBackupRecordFileName}));
  if (!bytes) return Fail(Error::Wrap("no record of the backup", bytes.error()));
  auto record = DecodeBackupRecord(*bytes);
  if (!record) return Fail(Error::Wrap("unreadable record of the backup", record.error()));
  auto digest = Sha256Of(JoinPath({dir_, metadata_->filename + ".bak"}));
  if (!digest) return Fail(digest.error());
  if (*digest != record->sha256) {
    return Fail("the backup is not the one recorded for version " + Quote(record->version));
  }
  return {};
}

Status Agent::Restore() {
  (void)Unregister();
  bool binary_back = false;
  if (auto recorded = CheckBackupRecord(); !recorded) {
    LogError(Error::Wrap("error on binary restore", recorded.error()).message());
  } else if (auto restored = RestoreBackup(metadata_->filename); !restored) {
    LogError(Error::Wrap("error on binary restore", restored.error()).message());
  } else if (auto runnable = MakeExecutable(exec_path_); !runnable) {
    LogError(Error::Wrap("error on binary restore", runnable.error()).message());
  } else {
    binary_back = true;
  }
  bool config_back = false;
  if (metadata_->config_name.empty()) {
    // Nothing was backed up: no configuration file is the agent's.
  } else if (auto restored = RestoreBackup(metadata_->config_name); !restored) {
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
  if (binary_back) {
    RemoveBackup(metadata_->filename);
    (void)RemoveFile(JoinPath({dir_, kBackupRecordFileName}));
  }
  if (config_back) RemoveBackup(metadata_->config_name);
  if (started && binary_back) LogInfo("restored previous working version of korvex-service");
  return {};
}

}  // namespace korvex::agent
