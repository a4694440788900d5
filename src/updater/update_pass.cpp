#include "updater/update_pass.h"

#include <chrono>
#include <string>
#include <vector>

#include "agent/kept_release.h"
#include "agent/release_fetch.h"
#include "release/utc_time.h"
#include "release/version.h"
#include "install/install_dir.h"
#include "install/install_guard.h"
#include "install/staging_dir.h"
#include "log/logger.h"
#include "net/proxy/proxy_setting.h"
#include "updater/config.h"
#include "updater/state_file.h"
#include "updater/pass_lock.h"
#include "updater/pauses.h"
#include "updater/release_gate.h"
#include "updater/release_trust.h"
#include "updater/rollout_position.h"
#include "updater/status_file.h"
#include "updater/update_wait.h"

namespace korvex::updater {
namespace {

std::chrono::minutes CompletedPause() { return LongPause(std::chrono::system_clock::now()); }

// One error entry; the pass's first is what went wrong in it.
void LogFailure(PassResult& result, const Error& failure) {
  LogError(failure.message());
  result.NoteError(failure);
}

void LogFailure(PassResult& result, const Status& status) {
  if (!status) LogFailure(result, status.error());
}

// What a step went on past, or ended on: one error entry each, in order.
void LogFailures(PassResult& result, const std::vector<Error>& failures) {
  for (const Error& failure : failures) LogFailure(result, failure);
}

// A release the pass could not have: one error entry, then its event (a
// release refused for what it is, or one cut on the way, the install's or
// update's failure `otherwise`) and the pause. A refused release would be
// refused again in five minutes, on every host at once: only a transfer cut
// on the way is tried again soon.
std::chrono::milliseconds ReleaseFailed(PassResult& result, const Error& error, Event otherwise,
                                        const std::stop_token& stop) {
  LogFailure(result, error);
  const bool transient = error.IsIn(ErrorCategory::kTransient);
  result.Notify(transient ? otherwise : Event::kReleaseRefused, error.message());
  if (transient || error.IsCancelled() || stop.stop_requested()) return kRetryPause;
  return CompletedPause();
}

// A failed update step (its cause the pass's error unless one came first).
void NotifyUpdateFailed(PassResult& result, const Error& failure) {
  result.NoteError(failure);
  result.Notify(Event::kUpdateFailed, failure.message());
}

// The log's and the event's news of an update in place.
std::string UpdatedNews(const std::string& version) {
  return "successfully updated korvex-service to version " + version;
}

// The state file; one that cannot be read counts as empty.
UpdaterState LoadState(const std::string& dir) {
  auto state = UpdaterState::Load(dir);
  if (!state) LogWarning(state.error().message());
  return state ? std::move(*state) : UpdaterState();
}

Status SaveFloor(const UpdaterState& state, const std::string& dir) {
  if (auto saved = state.Save(dir); !saved) return Fail(Error::Wrap("error saving the version floor", saved.error()));
  return {};
}

// The first agent the pass sees verified, on a host with no floor yet (a new
// one, or one upgraded from an updater without a floor), sets the floor: no
// signed release older than what runs is taken afterwards.
Status SeedFloor(const ReleaseGate& gate, const std::string& installed, const std::string& dir,
                 UpdaterState& state) {
  if (!gate.signed_releases() || !state.floor().empty() || !release::Version::Parse(installed).valid()) return {};
  state.RaiseFloor(installed);
  return SaveFloor(state, dir);
}

// A release installed from a signed statement raises the floor.
Status RaiseFloor(const backend::ReleaseVerifier& verifier, const agent::AgentRelease& release,
                  UpdaterState& state) {
  if (verifier.trust().signing_keys.empty()) return {};
  const std::string before = state.floor();
  state.RaiseFloor(release.version());
  if (state.floor() == before) return {};
  return SaveFloor(state, release.dir());
}

}  // namespace

Status MayRunFrom(const std::string& dir, const std::string& program) {
  if (auto guarded = install::CheckGuarded(dir, program); !guarded) {
    return Fail(Error::Wrap("nothing is run from " + dir, guarded.error()));
  }
  return {};
}

void LogRollback(PassResult& result, const agent::Rollback& rollback) {
  LogFailures(result, rollback.failures);
  if (!rollback.registered) {
    LogFailure(result, rollback.registered.error());
    return;
  }
  if (!rollback.started) {
    LogWarning("Restoring to an old version failed. Removing the service and binary to ensure a clean re-install");
    LogFailure(result, rollback.removed);
  }
  if (rollback.started && rollback.binary_back) LogInfo("restored previous working version of korvex-service");
}

Status UpdatePass::Prepare() {
  auto config = LoadConfiguration(dir_, /*announce=*/false);
  if (!config) return Fail(config.error());
  LogDebug("configuration: {ApiUrl:" + config->api_url + "}");
  backend::ClientSettings settings{.proxy_lookup = proxy::ProxyUrlForRequest,
                                   .version = version_,
                                   .max_binary_size = config->max_binary_mib * 1024 * 1024};
  settings.stop = stop_.get_token();
  auto client = backend::BackendClient::Create(config->api_url, std::move(settings));
  if (!client) return Fail(Error::Wrap("error parsing base url", client.error()));
  health_check_ = config->health_check;
  update_window_ = config->update_window;
  rollout_position_ = config->rollout_position;
  parts_ = std::make_shared<Parts>(stop_.get_token(), late_stop_.get_token(), std::move(*client),
                                   BuiltInReleaseTrust());
  return {};
}

void UpdatePass::End() {
  stop_.request_stop();
  std::call_once(late_timer_started_, [this] {
    late_timer_ = std::jthread([this](std::stop_token destroyed) {
      if (SleepFor(kShieldedStopGrace, destroyed)) late_stop_.request_stop();
    });
  });
}

int UpdatePass::RunToExitStatus() {
  if (auto prepared = Prepare(); !prepared) {
    PassResult result{.started = std::chrono::system_clock::now()};
    LogFailure(result, prepared.error());
    result.ended = std::chrono::system_clock::now();
    Publish(result);
    return 1;
  }
  return Run().pause == kRetryPause ? kRetryExitStatus : 0;
}

PassResult UpdatePass::Run() {
  PassResult result{.started = std::chrono::system_clock::now()};
  result.pause = RunSteps(result);
  result.ended = std::chrono::system_clock::now();
  Publish(result);
  return result;
}

void UpdatePass::Publish(const PassResult& result) {
  for (const Notice& notice : result.notices) Report(notice.event, notice.text);
  if (auto written = WritePassStatus(dir_, version_, result); !written) {
    LogWarning(Error::Wrap("error writing the status file", written.error()).message());
  }
}

std::chrono::milliseconds UpdatePass::RunSteps(PassResult& result) {
  // One pass at a time per host: a console run beside the service waits.
  auto lock = PassLock::TryAcquire(dir_);
  if (!lock) {
    LogFailure(result, Error::Wrap("error taking the update lock", lock.error()));
    return kRetryPause;
  }
  if (!*lock) {
    LogInfo("another korvex-service-updater is updating this host; trying again later");
    result.outcome = Outcome::kLocked;
    return kRetryPause;
  }

  const std::shared_ptr<Parts>& parts = parts_;
  // Read once per pass: every step of the pass works in this directory.
  auto location = install::GetInstallPath();
  if (!location) {
    LogFailure(result, location.error());
    return kRetryPause;
  }
  // An update an earlier pass left without its verdict is judged first,
  // whatever the backend says now.
  ReleaseGate gate(*parts->client, parts->verifier, BuiltInVersionFloor(), parts->stop);
  if (const auto finished = FinishCutUpdate(result, *parts, gate, location->dir)) return *finished;
  auto metadata = parts->client->GetComponentMetadata(kComponent);
  if (!metadata) {
    LogFailure(result, metadata.error());
    return kRetryPause;
  }
  result.target_version = metadata->version;
  auto release = agent::AgentRelease::Make(std::move(*metadata), std::move(location->dir));
  if (!release) {
    LogFailure(result, release.error());
    return kRetryPause;
  }
  agent::AgentCommandLine agent(*release, parts->stop, parts->shielded_stop);
  result.target_version = release->version();  // version.json may name another
  // Nothing runs from a directory where a user could swap what runs.
  if (auto may_run = MayRunFrom(release->dir(), release->exec_path()); !may_run) {
    LogFailure(result, may_run.error());
    result.outcome = Outcome::kRefused;
    return kRetryPause;
  }
  // What an earlier pass left unverified goes before anything runs; a
  // folder that cannot be cleared fails this pass's download instead.
  if (auto cleared = install::ClearStagingDir(release->dir()); !cleared) LogWarning(cleared.error().message());
  // A release kept for another target is of no use now: a newer target
  // replaces it, and one halted back to an older version removes it.
  agent::DropKeptForOthers(*release);
  const std::string& target = release->version();
  UpdaterState state = LoadState(release->dir());
  // Only the bytes the updater put in place run under the agent's name;
  // other bytes count as no agent, which a verified release replaces.
  std::string installed;
  const InstalledAdmission admission = gate.AdmitInstalled(agent, *release, state);
  LogFailures(result, admission.errors);
  if (admission.binary == InstalledBinary::kAdmitted) {
    // One that cannot be read counts as none: the agent is installed afresh.
    auto probed = agent.InstalledVersion();
    if (!probed) LogFailure(result, probed.error());
    installed = probed.value_or("");
    LogFailure(result, SeedFloor(gate, installed, release->dir(), state));
  }
  result.agent_version = installed;
  const bool takes_release =
      installed.empty() || release::Version::Parse(installed) < release::Version::Parse(target);
  const Event failed = installed.empty() ? Event::kInstallFailed : Event::kUpdateFailed;
  // A target the gate refuses costs no request of its release.
  if (takes_release) {
    if (auto admitted = gate.AdmitTarget(*release, state); !admitted) {
      const auto pause = ReleaseFailed(result, admitted.error(), failed, parts->stop);
      if (!installed.empty()) EnsureRunning(result, agent);
      return pause;
    }
  }

  // With publisher keys the target's statement is read on every pass, so
  // that a backend that keeps serving an old release is noticed.
  std::optional<release::Statement> statement;
  if (gate.signed_releases()) {
    auto admitted = gate.AdmitStatement(*release);
    if (!admitted) {
      const auto pause = ReleaseFailed(result, admitted.error(), failed, parts->stop);
      if (!installed.empty()) EnsureRunning(result, agent);
      return pause;
    }
    statement = std::move(*admitted);
    if (const backend::Freshness fresh = backend::CheckFreshness(*statement, std::chrono::system_clock::now());
        fresh.stale()) {
      const std::string stale = fresh.ToStatus().error().message() +
                                ": the backend may be serving an old release; nothing is installed or updated";
      LogWarning(stale);
      result.outcome = Outcome::kStale;
      result.stale_since = fresh.StaleSinceText();
      result.Notify(Event::kReleaseStale, stale);
      if (!installed.empty()) EnsureRunning(result, agent);
      return CompletedPause();
    }
  }

  if (installed.empty()) {
    LogInfo("no korvex-service detected. installing new one in version " + target);
    return Install(result, *parts, agent, gate, *release, state, std::move(statement));
  } else if (takes_release && state.Skips(target, std::chrono::system_clock::now())) {
    const std::string skip =
        "korvex-service version " + target + " failed its health check within the last 24 hours; keeping " + installed;
    LogInfo(skip);
    result.outcome = Outcome::kSkipped;
    result.Notify(Event::kVersionSkipped, skip);
    EnsureRunning(result, agent);
  } else if (takes_release) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (const auto wait =
            WaitBeforeUpdate(now, StageOf(result, statement, *release, state), update_window_, LocalZone())) {
      return WaitToUpdate(result, *parts, agent, gate, *release, installed, *wait, std::move(statement));
    }
    LogInfo("new korvex-service found. updating from " + installed + " to " + target);
    return UpdateTo(result, *parts, agent, gate, *release, installed, state, std::move(statement));
  } else {
    LogInfo("korvex-service is up to date with version " + installed);
    result.outcome = Outcome::kCurrent;
    EnsureRunning(result, agent);
  }
  return CompletedPause();
}

std::expected<UpdatePass::ReleaseInHand, std::chrono::milliseconds> UpdatePass::FetchRelease(
    PassResult& result, Parts& parts, const ReleaseGate& gate, const agent::AgentRelease& release,
    std::optional<release::Statement> statement, Event failed) {
  agent::FetchedBinary fetched = gate.FetchBinary(release, std::move(statement));
  LogFailures(result, fetched.failures);
  if (!fetched.binary) return std::unexpected(ReleaseFailed(result, fetched.binary.error(), failed, parts.stop));
  return ReleaseInHand{.binary = std::move(*fetched.binary), .admission = std::move(fetched.admission)};
}

std::chrono::milliseconds UpdatePass::Install(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                              const ReleaseGate& gate, const agent::AgentRelease& release,
                                              UpdaterState& state, std::optional<release::Statement> statement) {
  auto fetched = FetchRelease(result, parts, gate, release, std::move(statement), Event::kInstallFailed);
  if (!fetched) return fetched.error();
  agent::AgentUpdate update(agent, release, sleep_);
  BinaryRecord record(state, release);
  LogFailure(result, record.Pending(fetched->binary.staging()));
  // Its outcome is logged only: a failed install leaves no agent or an
  // unregistered one, which the next pass takes up.
  const agent::StepOutcome installed = update.Install(std::move(fetched->binary));
  LogFailures(result, installed.failures);
  LogFailure(result, record.Installed(agent));
  if (!installed.result) {
    result.NoteError(installed.result.error());
    result.Notify(Event::kInstallFailed, installed.result.error().message());
    return CompletedPause();
  }
  const std::string news = "successfully installed " + release.metadata().filename + " in version " + release.version();
  LogInfo(news);
  result.outcome = Outcome::kInstalled;
  result.agent_version = release.version();
  result.Notify(Event::kAgentInstalled, news);
  LogFailure(result, RaiseFloor(parts.verifier, release, state));
  return CompletedPause();
}

std::optional<std::chrono::sys_seconds> UpdatePass::StageOf(PassResult& result,
                                                         const std::optional<release::Statement>& statement,
                                                         const agent::AgentRelease& release, UpdaterState& state) {
  if (!statement || !statement->rollout) return std::nullopt;
  if (rollout_position_) return statement->rollout->At(*rollout_position_);
  if (state.rollout_secret().empty()) {
    auto secret = MakeRolloutSecret();
    if (!secret) {
      // No place of its own: the host goes last, the safe end of any stage.
      LogFailure(result, secret.error());
      return statement->rollout->At(1.0);
    }
    state.SetRolloutSecret(std::move(*secret));
    if (auto saved = state.Save(release.dir()); !saved) {
      LogFailure(result, Error::Wrap("error saving the rollout secret", saved.error()));
    }
  }
  auto position = RolloutPosition(state.rollout_secret(), kComponent, release.version());
  if (!position) {
    LogFailure(result, position.error());
    return statement->rollout->At(1.0);
  }
  return statement->rollout->At(*position);
}

std::chrono::milliseconds UpdatePass::WaitToUpdate(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                                   const ReleaseGate& gate, const agent::AgentRelease& release,
                                                   const std::string& installed, const PassWait& wait,
                                                   std::optional<release::Statement> statement) {
  const std::string what = wait.waiting_for == WaitingFor::kRollout ? "this host's stage of its staged rollout"
                                                                    : "the update window";
  LogInfo("the update of korvex-service from " + installed + " to " + release.version() + " waits for " + what +
          ", from " + release::FormatUtcTime(wait.eligible_at));
  result.outcome = Outcome::kWaiting;
  result.wait = wait;
  // Fetched and checked while the host waits, so that the update does not
  // wait for the transfer; a release refused for what it is ends the wait.
  auto fetched = FetchRelease(result, parts, gate, release, std::move(statement), Event::kUpdateFailed);
  if (fetched) {
    // Kept where no name reaches it, for the pass that may update.
    if (auto kept = agent::KeepAhead(release, std::move(fetched->binary), fetched->admission); !kept) {
      LogWarning(Error::Wrap("the release is not kept for the update", kept.error()).message());
    }
  } else if (fetched.error() != kRetryPause) {
    result.outcome = Outcome::kFailed;
    result.wait.reset();
  }
  EnsureRunning(result, agent);
  return CompletedPause();
}

std::chrono::milliseconds UpdatePass::UpdateTo(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                               const ReleaseGate& gate, const agent::AgentRelease& release,
                                               const std::string& installed, UpdaterState& state,
                                               std::optional<release::Statement> statement) {
  const std::string& target = release.version();
  // Fetched and checked while the old agent still runs: a failed download
  // costs no outage and needs no rollback.
  auto fetched = FetchRelease(result, parts, gate, release, std::move(statement), Event::kUpdateFailed);
  if (!fetched) return fetched.error();
  agent::AgentUpdate update(agent, release, sleep_);
  // No backup of the binary, no update: a failure would leave no agent. Not
  // tried again soon either: each try downloads the release anew.
  const agent::StepOutcome backup = update.Backup();
  LogFailures(result, backup.failures);
  if (!backup.result) {
    NotifyUpdateFailed(result, backup.result.error());
    return CompletedPause();
  }
  // A binary held open by another process (any user who may read it) could
  // not be replaced once the old agent is stopped: the update waits for
  // the next try, the agent never stopped.
  if (auto replaceable = install::CheckReplaceable(release.exec_path()); !replaceable) {
    LogFailure(result, replaceable.error());
    NotifyUpdateFailed(result, replaceable.error());
    return kRetryPause;
  }
  BinaryRecord record(state, release);
  LogFailure(result, record.Pending(fetched->binary.staging()));
  {
    // From the old agent's stop until an agent runs again, a stop waits.
    const auto shield = agent.ShieldFromStop();
    const agent::StepOutcome updated = update.Update(std::move(fetched->binary));
    LogFailures(result, updated.failures);
    LogFailure(result, record.Installed(agent));
    if (!updated.result && updated.result.error().IsCancelled()) {
      LogInfo("the update of korvex-service to version " + target + " was not begun: the updater is stopping");
      return kRetryPause;
    }
    if (!updated.result) {
      NotifyUpdateFailed(result, Error::Wrap("failed to update korvex-service", updated.result.error()));
      LogError("failed to update korvex-service. rolling back to previous version");
      RollBack(result, agent, update, release, installed, state);
      return CompletedPause();
    }
  }
  LogInfo(UpdatedNews(target));
  return Judge(result, parts, agent, update, release, installed, state);
}

std::chrono::milliseconds UpdatePass::Judge(PassResult& result, Parts& parts, agent::AgentCommandLine& agent,
                                            agent::AgentUpdate& update, const agent::AgentRelease& release,
                                            const std::string& installed, UpdaterState& state) {
  const std::string& target = release.version();
  if (!KeepsRunning(result, update, target)) {
    if (parts.stop.stop_requested()) {
      LogInfo("the updater is stopping within the health check of korvex-service " + target +
              "; the next pass runs it again");
      return kRetryPause;
    }
    const std::string unhealthy = "health check of korvex-service " + target + " failed: it stopped running within " +
                                  std::to_string(health_check_.count()) + " s";
    LogInfo(unhealthy);
    result.NoteError(Error(unhealthy));
    result.Notify(Event::kHealthCheckFailed, unhealthy);
    // Recorded before the rollback: a stop or a crash during it must not
    // let the next start install the failed version again.
    state.Record(target, std::chrono::system_clock::now());
    if (auto saved = state.Save(release.dir()); !saved) {
      LogFailure(result, Error::Wrap("error saving the failed version", saved.error()));
    }
    LogError("failed to update korvex-service. rolling back to previous version");
    RollBack(result, agent, update, release, installed, state);
    return CompletedPause();
  }
  update.RemoveBackups();
  result.outcome = Outcome::kUpdated;
  result.agent_version = target;
  result.Notify(Event::kAgentUpdated, UpdatedNews(target));
  LogFailure(result, RaiseFloor(parts.verifier, release, state));
  return CompletedPause();
}

void UpdatePass::RollBack(PassResult& result, agent::AgentCommandLine& agent, agent::AgentUpdate& update,
                          const agent::AgentRelease& release, const std::string& installed, UpdaterState& state) {
  const auto shield = agent.ShieldFromStop();
  // The backup's bytes count as the updater's before they are copied back,
  // so that a crash in the copy leaves a binary the next pass still runs.
  BinaryRecord record(state, release);
  LogFailure(result, record.Pending(update.BinaryBackupPath()));
  const agent::Rollback rollback = update.Restore();
  LogRollback(result, rollback);
  LogFailure(result, record.Installed(agent));
  if (!rollback.registered || !rollback.started) {
    result.outcome = Outcome::kFailed;
    result.agent_version.clear();  // none may run now
    return;
  }
  result.outcome = Outcome::kRolledBack;
  result.agent_version = installed;
  result.Notify(Event::kAgentRolledBack, "korvex-service was rolled back to version " + installed);
}

std::optional<std::chrono::milliseconds> UpdatePass::FinishCutUpdate(PassResult& result, Parts& parts,
                                                                     const ReleaseGate& gate, const std::string& dir) {
  const std::optional<agent::CutUpdate> cut = agent::FindCutUpdate(dir);
  if (!cut) return std::nullopt;
  auto release = agent::AgentRelease::InPlace(
      {.filename = cut->filename, .version = cut->to_version, .config_name = cut->config_name}, dir);
  if (!release) {
    LogWarning(Error::Wrap("the record of an unfinished update is not used", release.error()).message());
    return std::nullopt;
  }
  agent::AgentCommandLine agent(*release, parts.stop, parts.shielded_stop);
  if (auto may_run = MayRunFrom(release->dir(), release->exec_path()); !may_run) {
    LogFailure(result, may_run.error());
    result.outcome = Outcome::kRefused;
    return kRetryPause;
  }
  UpdaterState state = LoadState(dir);
  const InstalledAdmission admission = gate.AdmitInstalled(agent, *release, state);
  LogFailures(result, admission.errors);
  if (admission.binary != InstalledBinary::kAdmitted) return std::nullopt;
  const std::string& target = release->version();
  result.target_version = target;
  result.agent_version = target;
  LogInfo("the update of korvex-service from " + cut->from_version + " to " + target +
          " ended before its health check did; finishing it");
  agent::AgentUpdate update(agent, *release, sleep_);
  // Cut before its start, or stopped since: started as the update would.
  if (auto running = agent.IsRunning(); running && !*running) {
    const auto shield = agent.ShieldFromStop();
    if (!KeepRunning(result, agent)) {
      NotifyUpdateFailed(result,
                         Error("failed to update korvex-service: korvex-service " + target + " does not start"));
      LogError("failed to update korvex-service. rolling back to previous version");
      RollBack(result, agent, update, *release, cut->from_version, state);
      return CompletedPause();
    }
  }
  return Judge(result, parts, agent, update, *release, cut->from_version, state);
}

bool UpdatePass::KeepsRunning(PassResult& result, agent::AgentUpdate& update, const std::string& version) {
  if (health_check_.count() == 0) return true;
  const std::string window = std::to_string(health_check_.count()) + " s";
  LogInfo("health check of korvex-service " + version + " for " + window);
  auto stays = update.StaysRunning(health_check_);
  // A query the stop cut short says nothing of the agent.
  if (!stays && !stop_.stop_requested()) LogFailure(result, stays.error());
  if (!stays || !*stays) return false;
  LogInfo("korvex-service " + version + " kept running for " + window + "; update kept");
  return true;
}

void UpdatePass::EnsureRunning(PassResult& result, agent::AgentCommandLine& agent) {
  auto running = agent.IsRunning();
  if (!running) {
    // Unknown is not stopped: a start would fail on a running agent and
    // the re-registration after it would stop a healthy one.
    LogWarning(running.error().message() + "; korvex-service is left as it is until the next pass");
    return;
  }
  if (*running) return;
  LogInfo("starting korvex-service");
  if (!KeepRunning(result, agent)) {
    result.outcome = Outcome::kFailed;
    return;
  }
  // A skip stays the news of a pass that also started the agent.
  if (result.outcome == Outcome::kCurrent) result.outcome = Outcome::kStarted;
  result.Notify(Event::kAgentStartedAgain,
                "korvex-service " + result.agent_version + " was found stopped and started again");
}

bool UpdatePass::KeepRunning(PassResult& result, agent::AgentCommandLine& agent) {
  auto started = agent.Start();
  if (started) return true;
  // An agent whose registration is gone (an install whose start failed
  // leaves it so) would otherwise never run again until a new version
  // ships: register it afresh and start it once more.
  LogFailure(result, Error::Wrap("could not start korvex-service", started.error()));
  if (auto registered = agent.Register(); !registered) {
    LogFailure(result, Error::Wrap("could not register korvex-service again", registered.error()));
    return false;
  }
  if (auto again = agent.Start(); !again) {
    LogFailure(result, Error::Wrap("korvex-service did not start after registering it again", again.error()));
    return false;
  }
  LogInfo("registered korvex-service again and started it");
  return true;
}

}  // namespace korvex::updater
