// Agent: the managed agent "korvex-service" as the updater drives it, always
// through the agent's own command line. The update task makes it and is its
// only user, except for the last control command, which the service's stop
// handler may kill from another thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/version_probe.h"
#include "backend/client.h"
#include "backend/metadata.h"
#include "base/error.h"
#include "base/process.h"
#include "base/sleep.h"
#include "base/staged_file.h"
#include "install/install_dir.h"

namespace korvex::agent {

// How long "-status" may run before it is killed.
inline constexpr std::chrono::milliseconds kStatusQueryLimit{60'000};
// How long a "-service" command may run before its tree is killed: one that
// hangs must not hold every later pass.
inline constexpr std::chrono::milliseconds kControlLimit = std::chrono::minutes{10};

// How often the health window asks "-status".
inline constexpr std::chrono::seconds kHealthPoll{5};

// Beside the backups: the version and SHA-256 of the binary's backup.
using install::kBackupRecordFileName;

// The local override file "version.json" in the install directory.
using install::kCustomVersionsFileName;

// Its "korvex_service" member; keys (the field names) in any letter case,
// missing ones empty.
struct CustomServiceVersion {
  std::string base_download_path;  // a URL
  std::string version;
  std::string cluster;       // a path segment before the version
  std::string service_name;  // the binary's file name
};

struct CustomVersions {
  CustomServiceVersion service;  // "korvex_service"
};

// Decodes the first JSON value of the bytes into the override record.
[[nodiscard]] Result<CustomVersions> DecodeCustomVersions(std::string_view bytes);

class Agent {
 public:
  // `client` fetches the binaries; `sleeper` takes Update's pause before it
  // begins.
  explicit Agent(std::shared_ptr<backend::BackendClient> client, Sleeper sleeper = SleepFor)
      : client_(std::move(client)), sleep_(std::move(sleeper)) {}

  // Takes the pass's install directory, applies "version.json" found there
  // to the record (a failure there is logged as a warning and the record
  // stays as given), and keeps both. Errors: a filename or config_name that
  // install::CheckAgentFileName refuses (they name files that are written
  // and run). On error nothing changes.
  [[nodiscard]] Status SetMetadata(backend::ComponentMetadata metadata, std::string install_dir);

  [[nodiscard]] backend::BackendClient& client() const { return *client_; }

  // The last successful pass's record, its install directory and the
  // agent's binary there.
  [[nodiscard]] const std::optional<backend::ComponentMetadata>& metadata() const { return metadata_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& exec_path() const { return exec_path_; }

  // Runs the agent with "-service" and the action in dir(), its standard
  // streams on the null device, and waits for it up to kControlLimit; then
  // its tree is killed and the error says "korvex service command
  // \"-service ACTION\" did not end within 600s and was killed". The command
  // is kept as the last control command before it starts.
  [[nodiscard]] Status Control(std::string_view action);
  // For tests: another limit than kControlLimit.
  void set_control_limit(std::chrono::milliseconds limit) { control_limit_ = limit; }
  [[nodiscard]] Status Start() { return Control("start"); }
  [[nodiscard]] Status Stop() { return Control("stop"); }
  // Stop (result ignored), then uninstall; the uninstall's result.
  [[nodiscard]] Status Unregister();
  // Unregister (result ignored), then install; the install's result.
  [[nodiscard]] Status Register();
  // Whether "-status" printed "1" (as CleanAgentOutput reads it; anything
  // else is not running). A query that cannot run, fails or outlives
  // kStatusQueryLimit is an error ("error reading korvex-service status: "
  // and the reason): the agent's state is then unknown, which is not the
  // same as stopped.
  [[nodiscard]] Result<bool> IsRunning();
  // The installed binary's own "-version"; empty when there is none.
  [[nodiscard]] std::string InstalledVersion() const { return ProbeInstalledVersion(exec_path_); }

  // Downloads the binary of metadata() beside the installed one and checks
  // it: its digest, then its own "-version", which must be the promised
  // version. Nothing installed changes: the binary keeps its staging name
  // until Install or Update puts it in place, and dropping it removes it.
  [[nodiscard]] Result<StagedFile> FetchBinary();
  // Puts a fetched binary in place and writes the configuration file of
  // metadata(), then registers and starts the agent; the outcome is logged
  // only.
  void Install(StagedFile binary);
  // Replaces the installed agent by a fetched binary: stop, uninstall, the
  // binary and configuration file in place, install, start. An error tells
  // the caller to restore the backup; the backups stay until then.
  [[nodiscard]] Status Update(StagedFile binary);
  // Copies the binary and the configuration file to NAME.bak, after
  // removing any older backups, and records what the binary's backup holds
  // (kBackupRecordFileName). Each failure is logged; one of the binary's is
  // returned, and the update must not go ahead: without that backup a
  // failed update has nothing to go back to.
  [[nodiscard]] Status Backup();
  // Copies the backups back, registers and starts the old agent; when it
  // will not start, removes the agent entirely for a clean install. The
  // binary's backup is copied back only when it is still what Backup
  // recorded, so a stale one never replaces a newer binary. A backup is
  // deleted only once it was copied back: one that could not be stays.
  [[nodiscard]] Status Restore();
  // Deletes the backups and their record: the update is kept.
  void RemoveBackups();

  // Watches the agent after an update: "-status" every kHealthPoll for the
  // window. True when it ran throughout (or the window is zero); false as
  // soon as it reports not running or its status cannot be read (logged),
  // or when the updater is stopping.
  [[nodiscard]] bool StaysRunning(std::chrono::seconds window);

  // Kills the last control command's process if it still runs and refuses
  // every later one, which would outlive the stopping process; called by the
  // stop handler. Failures (never started, already ended) are ignored.
  void KillLastCommand();
  // Whether KillLastCommand ran: the pass in progress is being cut off.
  [[nodiscard]] bool Stopping();

 private:
  // Applies "version.json" in `dir`: the four download fields are
  // overwritten together, or on error none is. A missing file is no error.
  [[nodiscard]] static Status ApplyCustomVersions(const std::string& dir, backend::ComponentMetadata& metadata);

  [[nodiscard]] Status WriteConfigFile();
  // The fetched binary onto exec_path(), then the configuration file.
  [[nodiscard]] Status PutInPlace(StagedFile& binary);
  // Copies the install directory's `name` to name + ".bak", or back.
  [[nodiscard]] Status SaveBackup(std::string_view name);
  [[nodiscard]] Status RestoreBackup(std::string_view name);
  void RemoveBackup(std::string_view name);
  // Whether the binary's backup still holds what Backup recorded.
  [[nodiscard]] Status CheckBackupRecord();

  std::shared_ptr<backend::BackendClient> client_;
  Sleeper sleep_;
  std::optional<backend::ComponentMetadata> metadata_;
  std::string dir_;
  std::string exec_path_;
  std::chrono::milliseconds control_limit_ = kControlLimit;

  std::mutex command_mutex_;            // guards last_command_ and stopping_: the update task and Stop
  std::shared_ptr<Command> last_command_;  // kept after it ended
  bool stopping_ = false;               // set by KillLastCommand; no command starts after it
};

}  // namespace korvex::agent
