#include "agent/agent_update.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/file_digest.h"
#include "install/install_dir.h"

namespace korvex::agent {
namespace {

// What Backup records of the binary's backup, and, once the update begins
// to put the new binary in place, which version it puts there.
struct BackupRecord {
  std::string version;
  std::string sha256;
  std::string filename;
  std::string config_name;
  std::string update_to;  // empty: the old binary was not replaced yet
};

std::string EncodeBackupRecord(const BackupRecord& record) {
  json::Value value = {{"version", record.version},
                       {"sha256", record.sha256},
                       {"filename", record.filename},
                       {"config_name", record.config_name}};
  if (!record.update_to.empty()) value["update_to"] = record.update_to;
  return value.dump();
}

Result<BackupRecord> DecodeBackupRecord(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  auto object = json::ObjectOf(*value, "BackupRecord");
  if (!object) return Fail(object.error());
  BackupRecord record;
  if (*object == nullptr) return record;
  // Records of earlier versions name no files and no update.
  if (auto read = json::ReadStringFields(**object, "BackupRecord", record,
                                         {{"version", &BackupRecord::version},
                                          {"sha256", &BackupRecord::sha256},
                                          {"filename", &BackupRecord::filename},
                                          {"config_name", &BackupRecord::config_name},
                                          {"update_to", &BackupRecord::update_to}});
      !read) {
    return Fail(read.error());
  }
  return record;
}

Result<BackupRecord> ReadBackupRecord(const std::string& dir) {
  auto bytes = ReadWholeFile(JoinPath({dir, kBackupRecordFileName}));
  if (!bytes) return Fail(Error::Wrap("no record of the backup", bytes.error()));
  auto record = DecodeBackupRecord(*bytes);
  if (!record) return Fail(Error::Wrap("unreadable record of the backup", record.error()));
  return record;
}

// The backup's name of a file of the install directory.
std::string BackupOf(std::string_view name) { return std::string(name) + std::string(install::kBackupSuffix); }

Error StoppedBeforeTheCommit() {
  return Error("the update was not begun: the updater is stopping").In(ErrorCategory::kCancelled);
}

Result<std::string> Sha256Of(const std::string& path) {
  auto digest = crypto::DigestFile(path);
  if (!digest) return Fail(digest.error());
  return crypto::LowerHex(digest->digest);
}

}  // namespace

std::optional<CutUpdate> FindCutUpdate(const std::string& dir) {
  auto record = ReadBackupRecord(dir);
  if (!record || record->update_to.empty() || record->filename.empty()) return std::nullopt;
  auto installed = Sha256Of(JoinPath({dir, record->filename}));
  // The old bytes still in place: the rename never happened.
  if (!installed || *installed == record->sha256) return std::nullopt;
  return CutUpdate{.from_version = record->version,
                   .to_version = record->update_to,
                   .filename = record->filename,
                   .config_name = record->config_name};
}

Status AgentUpdate::WriteConfigFile() {
  const backend::ComponentMetadata& metadata = release_.metadata();
  if (metadata.config_name.empty()) {
    return Fail("no configuration file written for korvex-service: the metadata names none (Config_name is empty)");
  }
  return install::WriteInstallFile(release_.dir(), metadata.config_name, backend::EncodeAgentConfig(metadata.config));
}

StepOutcome AgentUpdate::PutBinaryInPlace(StagedFile& binary) {
  StepOutcome outcome;
  if (auto moved = binary.Commit(); !moved) {
    outcome.result = Fail(Error::Wrap("error writing binary", moved.error()));
    outcome.failures.push_back(outcome.result.error());
    return outcome;
  }
  // From here the agent's commands run these bytes and no others.
  auto digest = Sha256Of(release_.exec_path());
  if (!digest) {
    outcome.result = Fail(Error::Wrap("error reading binary", digest.error()));
    outcome.failures.push_back(outcome.result.error());
    return outcome;
  }
  agent_.Expect(*digest);
  return outcome;
}

void AgentUpdate::PutConfigInPlace(StepOutcome& outcome) {
  auto config = WriteConfigFile();
  if (config) return;
  // A release that names no configuration file has none to miss.
  if (release_.metadata().config_name.empty()) {
    outcome.failures.push_back(config.error());
    return;
  }
  // The configuration is part of the release: without it, the release is
  // not in place, and a later pass, finding the version current, would
  // never write it.
  outcome.result = Fail(Error::Wrap("error writing config", config.error()));
  outcome.failures.push_back(outcome.result.error());
}

void AgentUpdate::RemoveBinary(StepOutcome& outcome) {
  const std::string& exec_path = release_.exec_path();
  if (auto removed = RemoveFile(exec_path); !removed) {
    outcome.failures.push_back(Error::Wrap("failed to remove " + exec_path, removed.error()));
  }
}

StepOutcome AgentUpdate::Install(StagedFile binary) {
  StepOutcome outcome = PutBinaryInPlace(binary);
  if (!outcome.result) return outcome;
  // Nothing is registered without the configuration.
  PutConfigInPlace(outcome);
  if (!outcome.result) {
    RemoveBinary(outcome);
    return outcome;
  }
  const std::string& exec_path = release_.exec_path();
  if (auto registered = agent_.Register(); !registered) {
    outcome.result = Fail(Error::Wrap("could not install service " + exec_path, registered.error()));
    outcome.failures.push_back(outcome.result.error());
    RemoveBinary(outcome);
    return outcome;
  }
  if (auto started = agent_.Start(); !started) {
    outcome.result = Fail(Error::Wrap("could not start service " + exec_path, started.error()));
    outcome.failures.push_back(outcome.result.error());
    Ignore(agent_.Unregister(), "the binary stays; the next pass finds it and starts it");
  }
  return outcome;
}

StepOutcome AgentUpdate::Update(StagedFile binary) {
  const std::stop_token& stop = agent_.stop_token();
  sleep_(std::chrono::seconds(1), stop);  // a stop ends it, and the update is not begun
  if (stop.stop_requested()) return {.result = Fail(StoppedBeforeTheCommit())};
  // From here until the new agent starts, no agent runs.
  Ignore(agent_.Stop(), "the old agent may not run");
  Ignore(agent_.Unregister(), "nor be registered");
  // Stopped before the old binary was replaced: the old agent comes back.
  if (stop.stop_requested()) {
    StepOutcome outcome{.result = Fail(StoppedBeforeTheCommit())};
    if (auto registered = agent_.Register(); !registered) {
      outcome.failures.push_back(Error::Wrap("could not register korvex-service again", registered.error()));
    } else if (auto started = agent_.Start(); !started) {
      outcome.failures.push_back(Error::Wrap("could not start korvex-service again", started.error()));
    }
    return outcome;
  }
  // Said before the rename: a cut after it leaves the verdict to the next
  // pass, which tells from the binary on disk whether the rename happened.
  if (auto marked = MarkUpdating(); !marked) {
    StepOutcome outcome{.result = Fail(Error::Wrap("error on binary backup", marked.error()))};
    outcome.failures.push_back(outcome.result.error());
    return outcome;
  }
  StepOutcome outcome = PutBinaryInPlace(binary);
  if (outcome.result) PutConfigInPlace(outcome);
  if (!outcome.result) return outcome;
  // With its cause, logged once before the rollback: the log says why.
  if (auto registered = agent_.Register(); !registered) {
    outcome.result = Fail(Error::Wrap("failed to install service", registered.error()));
    outcome.failures.push_back(outcome.result.error());
  } else if (auto started = agent_.Start(); !started) {
    outcome.result = Fail(Error::Wrap("failed to start service", started.error()));
    outcome.failures.push_back(outcome.result.error());
  }
  return outcome;
}

Status AgentUpdate::MarkUpdating() {
  auto record = ReadBackupRecord(release_.dir());
  if (!record) return Fail(record.error());
  record->update_to = release_.version();
  return install::WriteInstallFile(release_.dir(), kBackupRecordFileName, EncodeBackupRecord(*record));
}

Result<bool> AgentUpdate::StaysRunning(std::chrono::seconds window) {
  for (std::chrono::seconds watched{0}; watched < window; watched += kHealthPoll) {
    // Cut off by a stop: the caller keeps what is there.
    if (!sleep_(std::min<std::chrono::seconds>(kHealthPoll, window - watched), agent_.stop_token())) return false;
    if (agent_.stop_token().stop_requested()) return false;
    auto running = agent_.IsRunning();
    if (!running) return Fail(running.error());
    if (!*running) return false;
  }
  return true;
}

Status AgentUpdate::SaveBackup(std::string_view name) {
  return install::CopyIntoInstallDir(release_.dir(), release_.PathOf(name), BackupOf(name));
}

Status AgentUpdate::RestoreBackup(std::string_view name) {
  return install::CopyIntoInstallDir(release_.dir(), release_.PathOf(BackupOf(name)), name);
}

void AgentUpdate::RemoveBackup(std::string_view name) {
  if (name.empty()) return;  // no configuration file: nothing was backed up
  Ignore(RemoveFile(release_.PathOf(BackupOf(name))), "a backup left over is removed by the next one");
}

void AgentUpdate::RemoveBackups() {
  RemoveBackup(release_.metadata().filename);
  RemoveBackup(release_.metadata().config_name);
  Ignore(RemoveFile(release_.PathOf(kBackupRecordFileName)), "a record left over is removed by the next backup");
}

StepOutcome AgentUpdate::Backup() {
  const backend::ComponentMetadata& metadata = release_.metadata();
  // Backups of an earlier, interrupted update must not stand in for this
  // one's.
  RemoveBackups();
  StepOutcome outcome;
  Status binary = SaveBackup(metadata.filename);
  Result<std::string> digest =
      binary ? Sha256Of(release_.PathOf(BackupOf(metadata.filename))) : Result<std::string>(Fail(binary.error()));
  if (digest) {
    // A version that cannot be read is recorded empty: the digest decides.
    auto version = agent_.InstalledVersion();
    if (!version) outcome.failures.push_back(version.error());
    binary = install::WriteInstallFile(release_.dir(), kBackupRecordFileName,
                                       EncodeBackupRecord({.version = version.value_or(""),
                                                           .sha256 = *digest,
                                                           .filename = metadata.filename,
                                                           .config_name = metadata.config_name}));
  } else {
    binary = Fail(digest.error());
  }
  if (!binary) {
    outcome.result = Fail(Error::Wrap("error on binary backup", binary.error()));
    outcome.failures.push_back(outcome.result.error());
    return outcome;
  }
  if (metadata.config_name.empty()) return outcome;  // WriteConfigFile says why there is none
  if (auto saved = SaveBackup(metadata.config_name); !saved) {
    outcome.failures.push_back(Error::Wrap("error on config backup", saved.error()));
  }
  return outcome;
}

Result<std::string> AgentUpdate::CheckBackupRecord() {
  auto record = ReadBackupRecord(release_.dir());
  if (!record) return Fail(record.error());
  auto digest = Sha256Of(release_.PathOf(BackupOf(release_.metadata().filename)));
  if (!digest) return Fail(digest.error());
  if (*digest != record->sha256) {
    return Fail("the backup is not the one recorded for version " + Quote(record->version));
  }
  return *digest;
}

Status AgentUpdate::RestoreBinary() {
  auto recorded = CheckBackupRecord();
  if (!recorded) return Fail(recorded.error());
  if (auto restored = RestoreBackup(release_.metadata().filename); !restored) return restored;
  if (auto runnable = MakeExecutable(release_.exec_path()); !runnable) return runnable;
  // The copy is checked as it landed: only the recorded bytes run again.
  agent_.Expect(std::move(*recorded));
  return {};
}

Rollback AgentUpdate::Restore() {
  const backend::ComponentMetadata& metadata = release_.metadata();
  Ignore(agent_.Unregister(), "the new agent may not run or not be registered");
  Rollback rollback;
  if (auto binary = RestoreBinary(); !binary) {
    rollback.failures.push_back(Error::Wrap("error on binary restore", binary.error()));
  } else {
    rollback.binary_back = true;
  }
  bool config_back = false;
  if (metadata.config_name.empty()) {
    // Nothing was backed up: no configuration file is the agent's.
  } else if (auto restored = RestoreBackup(metadata.config_name); !restored) {
    rollback.failures.push_back(Error::Wrap("error on config restore", restored.error()));
  } else {
    config_back = true;
  }
  if (auto registered = agent_.Register(); !registered) {
    rollback.registered =
        Fail(Error::Wrap("restoring old version did not work. service install failed", registered.error()));
    return rollback;
  }
  rollback.started = agent_.Start().has_value();
  if (!rollback.started) {
    // Removed entirely: the next pass installs afresh.
    Ignore(agent_.Unregister(), "the agent is removed whatever its registration");
    if (auto removed = RemoveFile(release_.exec_path()); !removed) {
      rollback.removed = Fail(Error::Wrap("failed to remove " + release_.exec_path(), removed.error()));
    }
  }
  // A backup that could not be copied back is the last good agent: it stays.
  if (rollback.binary_back) {
    RemoveBackup(metadata.filename);
    Ignore(RemoveFile(release_.PathOf(kBackupRecordFileName)), "the record of a backup gone speaks of nothing");
  }
  if (config_back) RemoveBackup(metadata.config_name);
  return rollback;
}

std::string AgentUpdate::BinaryBackupPath() const { return release_.PathOf(BackupOf(release_.metadata().filename)); }

}  // namespace korvex::agent
