// The agent's update as a transaction over one release: the backup (with
// its record), the commit (binary and configuration in place, register,
// start), the rollback (Restore) and the health window that decides between
// them. Steps log none of their failures: each hands them back, and the
// pass logs them once, in the order they happened.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_command_line.h"
#include "agent/release.h"
#include "base/error.h"
#include "base/sleep.h"
#include "base/staged_file.h"
#include "install/install_dir.h"

namespace korvex::agent {

// Beside the backups: the version and SHA-256 of the binary's backup.
using install::kBackupRecordFileName;

// How often the health window asks "-status".
inline constexpr std::chrono::seconds kHealthPoll{5};

// What a step that goes on past some failures hands back: every failure,
// in the order met, each one error entry for the caller to write, and the
// step's outcome, on which the caller decides (its cause is among the
// failures when it is to be logged).
struct [[nodiscard]] StepOutcome {
  std::vector<Error> failures;
  Status result;
};

// What Restore did, for the caller to log and decide on.
struct [[nodiscard]] Rollback {
  // Copying the backups back: "error on binary restore: …", "error on
  // config restore: …".
  std::vector<Error> failures;
  // "restoring old version did not work. service install failed: …": the
  // rollback ended there, the backups kept.
  Status registered;
  // Whether the old agent started; when not, it was removed for a clean
  // install, and `removed` says whether its binary is gone.
  bool started = false;
  Status removed;
  // Whether the binary's backup was copied back.
  bool binary_back = false;
};

// An update cut off (the updater killed, crashed, stopped, the host
// rebooted) after its new binary went in place and before its health
// window ended: what the backup record says of it.
struct CutUpdate {
  std::string from_version;  // the backup's
  std::string to_version;    // in place now, not judged
  std::string filename;
  std::string config_name;
};

// The cut update in the install directory `dir`: its backup record names
// the version being put in place, and the binary there is no longer the
// backup's bytes. None otherwise (no record, an update that never got past
// the old agent's stop, or one whose verdict was reached).
[[nodiscard]] std::optional<CutUpdate> FindCutUpdate(const std::string& dir);

class AgentUpdate {
 public:
  // `agent` is aimed at the release's binary. `sleeper` takes Update's
  // pause before it begins and the health window's, under the agent's stop
  // token, so that a stop ends either at once.
  AgentUpdate(AgentCommandLine& agent, const AgentRelease& release, Sleeper sleeper = SleepFor)
      : agent_(agent), release_(release), sleep_(std::move(sleeper)) {}

  // Copies the binary and the configuration file to NAME.bak, after
  // removing any older backups, and records what the binary's backup holds
  // (kBackupRecordFileName). A failure of the binary's is the result: the
  // update must not go ahead, since without that backup a failed update has
  // nothing to go back to. One of the configuration's is only a failure.
  StepOutcome Backup();
  // Puts a fetched binary in place and writes the configuration file of the
  // release, then registers and starts the agent, where none was installed.
  // A configuration that cannot be written, or a failed registration,
  // removes the binary again (the next pass installs afresh); a failed start
  // unregisters the agent.
  StepOutcome Install(StagedFile binary);
  // Replaces the installed agent by a fetched binary: stop, uninstall, the
  // binary and configuration file in place, install, start. A failed result
  // ("error writing config: …", "failed to install service: …", "failed to
  // start service: …") tells the caller to restore the backup; the backups
  // stay until then. The backup record names the new version from just
  // before the rename until the backups go (FindCutUpdate).
  // A stop before the old agent's stop, or during it, ends the update
  // before the binary is replaced, the old agent registered and started
  // again: an error that IsCancelled(), with any failure to bring it back.
  // A stop after that changes nothing here; the caller runs this under
  // AgentCommandLine::ShieldFromStop so that an agent always comes back up.
  StepOutcome Update(StagedFile binary);
  // Copies the backups back, registers and starts the old agent; when it
  // will not start, removes the agent entirely for a clean install. The
  // binary's backup is copied back only when it is still what Backup
  // recorded, so a stale one never replaces a newer binary. A backup is
  // deleted only once it was copied back: one that could not be stays.
  Rollback Restore();
  // Deletes the backups and their record: the update is kept.
  void RemoveBackups();
  // Where Backup keeps the binary's backup.
  [[nodiscard]] std::string BinaryBackupPath() const;

  // Watches the agent after an update: "-status" every kHealthPoll for the
  // window. True when it ran throughout (or the window is zero); false as
  // soon as it reports not running, or when the updater is stopping; the
  // query's error when its status cannot be read.
  [[nodiscard]] Result<bool> StaysRunning(std::chrono::seconds window);

 private:
  [[nodiscard]] Status WriteConfigFile();
  // The backup record names the release's version as the one going in.
  [[nodiscard]] Status MarkUpdating();
  // The fetched binary onto the release's path: "error writing binary: …".
  StepOutcome PutBinaryInPlace(StagedFile& binary);
  // The release's configuration file: a failed write is the outcome's
  // result ("error writing config: …"); an empty Config_name only a failure.
  void PutConfigInPlace(StepOutcome& outcome);
  // Deletes the binary just put in place: the next pass sees no agent.
  void RemoveBinary(StepOutcome& outcome);
  // Copies the install directory's `name` to name + ".bak", or back.
  [[nodiscard]] Status SaveBackup(std::string_view name);
  [[nodiscard]] Status RestoreBackup(std::string_view name);
  void RemoveBackup(std::string_view name);
  // The backup's SHA-256 when it still holds what Backup recorded.
  [[nodiscard]] Result<std::string> CheckBackupRecord();
  // Copies the binary's backup back, made runnable.
  [[nodiscard]] Status RestoreBinary();

  AgentCommandLine& agent_;
  const AgentRelease& release_;
  Sleeper sleep_;
};

}  // namespace korvex::agent
