// UpdatePass: one update pass, the work of a pass worker process (the
// command line's -pass). It asks the backend for the agent's target, reads
// what is installed, and installs, updates (with backup, health window and
// rollback) or keeps the agent running. What it did is a value (PassResult):
// the steps fill it where they decide, and Run hands it to the event log and
// the status file once; its pause is what the worker hands to the service as
// its exit status. The steps below the pass hand their failures back; the
// pass logs each once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/agent_command_line.h"
#include "agent/agent_update.h"
#include "agent/release.h"
#include "backend/client.h"
#include "backend/release_verifier.h"
#include "base/error.h"
#include "base/sleep.h"
#include "base/staged_file.h"
#include "updater/events.h"
#include "updater/state_file.h"
#include "updater/pass_result.h"
#include "updater/release_gate.h"
#include "updater/update_window.h"

namespace korvex::updater {

class UpdatePass {
 public:
  // `dir`: the install directory the service runs from. `sleeper` takes the
  // agent's pauses and the health window's. `version`: the program's, for
  // the backend's records of who asks.
  explicit UpdatePass(std::string dir, Sleeper sleeper = SleepFor, std::string version = {})
      : dir_(std::move(dir)), sleep_(std::move(sleeper)), version_(std::move(version)) {}
  UpdatePass(const UpdatePass&) = delete;
  UpdatePass& operator=(const UpdatePass&) = delete;

  // How long after End the agent commands that bring an agent back up may
  // still run: well inside the service's own grace before it kills the
  // worker, so that the worker ends its commands itself (on POSIX a killed
  // worker's commands would run on).
  static constexpr std::chrono::seconds kShieldedStopGrace{5};

  // The component asked of the backend.
  static constexpr char kComponent[] = "korvex-service";

  // Loads the configuration and makes the backend client, the release
  // verifier and the agent's command line.
  // Errors: the configuration's (LoadConfiguration), or "error parsing base
  // url: " and the parser's.
  [[nodiscard]] Status Prepare();
  // The pass, under the host's pass lock: metadata, the install directory,
  // overrides, installed version, then install, update or keep running.
  // Every failure is logged here, once. Its pause: kRetryPause when the
  // pass could not do its work and may soon (the backend, the transfer, the
  // lock), the long one when it was done or a release was refused for what
  // it is. Prepare must have succeeded. What it did goes to the status file
  // and the event log.
  PassResult Run();
  // Prepare (its failure logged: status 1), then Run: 0 for the long pause,
  // kRetryExitStatus for the short one.
  [[nodiscard]] int RunToExitStatus();

  // Ends the pass from another thread, at its next safe point, through the
  // pass's one stop source: the query, the transfer, the retry pause and
  // the pause or health window in progress end at once. An update whose old
  // agent was being stopped brings an agent back up first: the old one when
  // the new binary was not in place yet, else the new one, whose health
  // window the next pass runs (FindCutUpdate). Also before Prepare: the
  // pass then ends as soon as it begins.
  void End();

 private:
  // What Prepare makes for the pass: what stops with it.
  struct Parts {
    Parts(std::stop_token token, std::stop_token late, std::unique_ptr<backend::BackendClient> made,
          backend::ReleaseTrust trust)
        : stop(std::move(token)), shielded_stop(std::move(late)), client(std::move(made)), verifier(std::move(trust)) {}
    // The pass's stop: the client (its transfers and retry pause), the
    // agent's commands and the pass's pauses take it.
    std::stop_token stop;
    std::stop_token shielded_stop;  // the agent's, under a StopShield
    std::unique_ptr<backend::BackendClient> client;
    backend::ReleaseVerifier verifier;
  };

  // Run's steps, which fill `result`; the pause after them.
  [[nodiscard]] std::chrono::milliseconds RunSteps(PassResult& result);
  // The result's news to the event log and its record to the status file
  // (a failure there is a warning).
  void Publish(const PassResult& result);
  // A release's verified binary, with what it was admitted with.
  struct ReleaseInHand {
    StagedFile binary;
    backend::Admission admission;
  };
  // The verified binary of the release (against `statement`, admitted
  // before; the one kept ahead when it still passes), or, when the gate
  // refuses it or the transfer fails, the pause to take (the failure
  // logged, and its event `failed`).
  [[nodiscard]] std::expected<ReleaseInHand, std::chrono::milliseconds> FetchRelease(
      PassResult& result, Parts& parts, const ReleaseGate& gate, const agent::AgentRelease& release,
      std::optional<release::Statement> statement, Event failed);
  // Installs the agent where none answers to -version; the pause after it.
  [[nodiscard]] std::chrono::milliseconds Install(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                                  const ReleaseGate& gate, const agent::AgentRelease& release,
                                                  UpdaterState& state, std::optional<release::Statement> statement);
  // The moment this host's stage of the statement's staged rollout begins:
  // the configured position, else the one drawn from the host's secret
  // (made and saved on first use); none for a release that is not staged.
  [[nodiscard]] std::optional<std::chrono::sys_seconds> StageOf(PassResult& result,
                                                                const std::optional<release::Statement>& statement,
                                                                const agent::AgentRelease& release,
                                                                UpdaterState& state);
  // The update waits: one entry says why, the release is fetched and
  // checked ahead, and the agent is kept running.
  [[nodiscard]] std::chrono::milliseconds WaitToUpdate(PassResult& result, Parts& parts,
                                                       agent::AgentCommandLine& agent, const ReleaseGate& gate,
                                                       const agent::AgentRelease& release,
                                                       const std::string& installed, const PassWait& wait,
                                                       std::optional<release::Statement> statement);
  // Fetch, backup, update, health check; a rollback on failure.
  [[nodiscard]] std::chrono::milliseconds UpdateTo(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                                   const ReleaseGate& gate, const agent::AgentRelease& release,
                                                   const std::string& installed, UpdaterState& state,
                                                   std::optional<release::Statement> statement);
  // An update whose new binary went in place in an earlier pass that ended
  // before its verdict: started if it does not run, then judged as if the
  // pass had never ended (Judge). The pause after it; none when there is no
  // such update, or the bytes in place are not the updater's (the pass then
  // goes on as usual).
  [[nodiscard]] std::optional<std::chrono::milliseconds> FinishCutUpdate(PassResult& result, Parts& parts,
                                                                         const ReleaseGate& gate,
                                                                         const std::string& dir);
  // The verdict on a new agent that runs: its health window, then the
  // update kept (backups removed, floor raised) or the version recorded as
  // failed and rolled back to `installed`. A stop inside the window leaves
  // the verdict to the next pass.
  [[nodiscard]] std::chrono::milliseconds Judge(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                                agent::AgentUpdate& update, const agent::AgentRelease& release,
                                                const std::string& installed, UpdaterState& state);
  // Restores the backups, through a stop, and records what came of it.
  void RollBack(PassResult& result, agent::AgentCommandLine& agent, agent::AgentUpdate& update,
                const agent::AgentRelease& release, const std::string& installed, UpdaterState& state);
  // The health check after an update, logged: whether the new agent kept
  // running through it (false too when the pass is ending).
  [[nodiscard]] bool KeepsRunning(PassResult& result, agent::AgentUpdate& update, const std::string& version);
  // Starts the agent if it does not run (news: found stopped and started);
  // leaves it alone when its state cannot be read.
  void EnsureRunning(PassResult& result, agent::AgentCommandLine& agent);
  // Starts a current agent that does not run; re-registers it when the
  // start fails. Whether it started.
  [[nodiscard]] bool KeepRunning(PassResult& result, agent::AgentCommandLine& agent);

  std::string dir_;
  Sleeper sleep_;
  std::string version_;
  // From the configuration file.
  std::chrono::seconds health_check_{120};
  std::optional<UpdateWindow> update_window_;
  std::optional<double> rollout_position_;
  std::stop_source stop_;  // End's, from another thread
  // kShieldedStopGrace after stop_: what the steps that bring an agent back
  // up may not outlast.
  std::stop_source late_stop_;
  std::shared_ptr<Parts> parts_;  // made by Prepare
  std::once_flag late_timer_started_;
  std::jthread late_timer_;  // last: ended and joined before the rest goes
};

// Whether the updater may run `program` from the install directory `dir`
// (install::CheckGuarded): "nothing is run from DIR: …" when not.
[[nodiscard]] Status MayRunFrom(const std::string& dir, const std::string& program);

// How the pass logs a rollback: each failure of the copy back, a failed
// registration (and nothing after it), the removal of an old agent that
// would not start, or "restored previous working version of korvex-service".
void LogRollback(PassResult& result, const agent::Rollback& rollback);

}  // namespace korvex::updater
