#include "updater/update_pass.h"

#include <chrono>
#include <string>
#include <vector>

#include "agent/release_fetch.h"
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
#include "updater/status_file.h"

namespace korvex::updater {
namespace {

std::chrono::minutes CompletedPause() { return LongPause(std::chrono::system_clock::now()); }

// A release refused for what it is (its status, digest, signature,
// publisher, version or size) would be refused again in five minutes, on
// every host at once: only a transfer cut on the way is tried again soon.
std::chrono::milliseconds PauseAfterRefusedFetch(const std::stop_token& stop, const Error& error) {
  if (error.IsIn(ErrorCategory::kTransient) || error.IsCancelled() || stop.stop_requested()) return kRetryPause;
  return CompletedPause();
}

// What a step went on past, or ended on: one error entry each, in order.
void LogFailures(const std::vector<Error>& failures) {
  for (const Error& failure : failures) LogError(failure.message());
}

// The state file; one that cannot be read counts as empty.
UpdaterState LoadState(const std::string& dir) {
  auto state = UpdaterState::Load(dir);
  if (!state) LogWarning(state.error().message());
  return state ? std::move(*state) : UpdaterState();
}

// The first agent the pass sees verified, on a host with no floor yet (a new
// one, or one upgraded from an updater without a floor), sets the floor: no
// signed release older than what runs is taken afterwards.
void SeedFloor(const ReleaseGate& gate, const std::string& installed, const std::string& dir,
               UpdaterState& state) {
  if (!gate.signed_releases() || !state.floor().empty() || !release::Version::Parse(installed).valid()) return;
  state.RaiseFloor(installed);
  if (auto saved = state.Save(dir); !saved) {
    LogError(Error::Wrap("error saving the version floor", saved.error()).message());
  }
}

// A release installed from a signed statement raises the floor.
void RaiseFloor(const backend::ReleaseVerifier& verifier, const agent::AgentRelease& release, UpdaterState& state) {
  if (verifier.trust().signing_keys.empty()) return;
  const std::string before = state.floor();
  state.RaiseFloor(release.version());
  if (state.floor() == before) return;
  if (auto saved = state.Save(release.dir()); !saved) {
    LogError(Error::Wrap("error saving the version floor", saved.error()).message());
  }
}

}  // namespace

bool MayRunFrom(const std::string& dir, const std::string& program) {
  auto guarded = install::CheckGuarded(dir, program);
  if (!guarded) LogError(Error::Wrap("nothing is run from " + dir, guarded.error()).message());
  return guarded.has_value();
}

void LogRollback(const agent::Rollback& rollback) {
  LogFailures(rollback.failures);
  if (!rollback.registered) {
    LogError(rollback.registered.error().message());
    return;
  }
  if (!rollback.started) {
    LogWarning("Restoring to an old version failed. Removing the service and binary to ensure a clean re-install");
    if (!rollback.removed) LogError(rollback.removed.error().message());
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
    record_.Begin();
    LogError(prepared.error().message());
    WriteStatus(record_.End());
    return 1;
  }
  return Run() == kRetryPause ? kRetryExitStatus : 0;
}

std::chrono::milliseconds UpdatePass::Run() {
  record_.Begin();
  const auto pause = RunSteps();
  WriteStatus(record_.End());
  return pause;
}

void UpdatePass::WriteStatus(const PassReport& report) {
  if (auto written = WritePassStatus(dir_, version_, report); !written) {
    LogWarning(Error::Wrap("error writing the status file", written.error()).message());
  }
}

std::chrono::milliseconds UpdatePass::RunSteps() {
  // One pass at a time per host: a console run beside the service waits.
  auto lock = PassLock::TryAcquire(dir_);
  if (!lock) {
    LogError(Error::Wrap("error taking the update lock", lock.error()).message());
    return kRetryPause;
  }
  if (!*lock) {
    LogInfo("another korvex-service-updater is updating this host; trying again later");
    record_.Locked();
    return kRetryPause;
  }

  const std::shared_ptr<Parts>& parts = parts_;
  // Read once per pass: every step of the pass works in this directory.
  auto location = install::GetInstallPath();
  if (!location) {
    LogError(location.error().message());
    return kRetryPause;
  }
  // An update an earlier pass left without its verdict is judged first,
  // whatever the backend says now.
  ReleaseGate gate(*parts->client, parts->verifier, BuiltInVersionFloor(), parts->stop);
  if (const auto finished = FinishCutUpdate(*parts, gate, location->dir)) return *finished;
  auto metadata = parts->client->GetComponentMetadata(kComponent);
  if (!metadata) {
    LogError(metadata.error().message());
    return kRetryPause;
  }
  record_.Target(metadata->version);
  auto release = agent::AgentRelease::Make(std::move(*metadata), std::move(location->dir));
  if (!release) {
    LogError(release.error().message());
    return kRetryPause;
  }
  agent::AgentCommandLine agent(*release, parts->stop, parts->shielded_stop);
  record_.Target(release->version());  // version.json may name another
  // Nothing runs from a directory where a user could swap what runs.
  if (!MayRunFrom(release->dir(), release->exec_path())) {
    record_.Refused();
    return kRetryPause;
  }
  // What an earlier pass left unverified goes before anything runs; a
  // folder that cannot be cleared fails this pass's download instead.
  if (auto cleared = install::ClearStagingDir(release->dir()); !cleared) LogWarning(cleared.error().message());
  const std::string& target = release->version();
  UpdaterState state = LoadState(release->dir());
  // Only the bytes the updater put in place run under the agent's name;
  // other bytes count as no agent, which a verified release replaces.
  std::string installed;
  if (gate.AdmitInstalled(agent, *release, state) == InstalledBinary::kAdmitted) {
    // One that cannot be read counts as none: the agent is installed afresh.
    auto probed = agent.InstalledVersion();
    if (!probed) LogError(probed.error().message());
    installed = probed.value_or("");
    SeedFloor(gate, installed, release->dir(), state);
  }
  record_.Agent(installed);
  const bool takes_release =
      installed.empty() || release::Version::Parse(installed) < release::Version::Parse(target);
  // A target the gate refuses costs no request of its release.
  if (takes_release) {
    if (auto admitted = gate.AdmitTarget(*release, state); !admitted) {
      LogError(admitted.error().message());
      record_.FetchFailed(admitted.error(), installed.empty() ? Event::kInstallFailed : Event::kUpdateFailed);
      if (!installed.empty()) EnsureRunning(agent);
      return CompletedPause();
    }
  }

  // With publisher keys the target's statement is read on every pass, so
  // that a backend that keeps serving an old release is noticed.
  std::optional<release::Statement> statement;
  if (gate.signed_releases()) {
    auto admitted = gate.AdmitStatement(*release);
    if (!admitted) {
      LogError(admitted.error().message());
      record_.FetchFailed(admitted.error(), installed.empty() ? Event::kInstallFailed : Event::kUpdateFailed);
      if (!installed.empty()) EnsureRunning(agent);
      return PauseAfterRefusedFetch(parts->stop, admitted.error());
    }
    statement = std::move(*admitted);
    if (const backend::Freshness fresh = backend::CheckFreshness(*statement, std::chrono::system_clock::now());
        fresh.stale()) {
      const std::string stale = fresh.ToStatus().error().message() +
                                ": the backend may be serving an old release; nothing is installed or updated";
      LogWarning(stale);
      record_.Stale(stale, fresh.StaleSinceText());
      if (!installed.empty()) EnsureRunning(agent);
      return CompletedPause();
    }
  }

  if (installed.empty()) {
    return Install(*parts, agent, gate, *release, state, std::move(statement));
  } else if (takes_release) {
    return UpdateTo(*parts, agent, gate, *release, installed, state, std::move(statement));
  } else {
    LogInfo("korvex-service is up to date with version " + installed);
    record_.Current();
    EnsureRunning(agent);
  }
  return CompletedPause();
}

std::expected<StagedFile, std::chrono::milliseconds> UpdatePass::FetchRelease(
    Parts& parts, const ReleaseGate& gate, const agent::AgentRelease& release,
    std::optional<release::Statement> statement, Event failed) {
  const std::stop_token& stop = parts.stop;
  agent::FetchedBinary fetched = gate.FetchBinary(release, std::move(statement));
  LogFailures(fetched.failures);
  if (!fetched.binary) {
    LogError(fetched.binary.error().message());
    record_.FetchFailed(fetched.binary.error(), failed);
    return std::unexpected(PauseAfterRefusedFetch(stop, fetched.binary.error()));
  }
  return std::move(*fetched.binary);
}

std::chrono::milliseconds UpdatePass::Install(Parts& parts, agent::AgentCommandLine& agent, const ReleaseGate& gate,
                                              const agent::AgentRelease& release, UpdaterState& state,
                                              std::optional<release::Statement> statement) {
  LogInfo("no korvex-service detected. installing new one in version " + release.version());
  auto binary = FetchRelease(parts, gate, release, std::move(statement), Event::kInstallFailed);
  if (!binary) return binary.error();
  agent::AgentUpdate update(agent, release, sleep_);
  RecordPendingBinary(binary->staging(), release.metadata().filename, release.dir(), state);
  // Its outcome is logged only: a failed install leaves no agent or an
  // unregistered one, which the next pass takes up.
  const agent::StepOutcome installed = update.Install(std::move(*binary));
  LogFailures(installed.failures);
  RecordInstalledBinary(agent, release.metadata().filename, release.dir(), state);
  if (installed.result) {
    LogInfo("successfully installed " + release.metadata().filename + " in version " + release.version());
    record_.Installed(release.metadata().filename, release.version());
    RaiseFloor(parts.verifier, release, state);
  } else {
    record_.StepFailed(Event::kInstallFailed, installed.result.error().message());
  }
  return CompletedPause();
}

std::chrono::milliseconds UpdatePass::UpdateTo(Parts& parts, agent::AgentCommandLine& agent, const ReleaseGate& gate,
                                               const agent::AgentRelease& release, const std::string& installed,
                                               UpdaterState& state, std::optional<release::Statement> statement) {
  const std::string& target = release.version();
  if (state.Skips(target, std::chrono::system_clock::now())) {
    const std::string skip =
        "korvex-service version " + target + " failed its health check within the last 24 hours; keeping " + installed;
    LogInfo(skip);
    record_.Skipped(skip);
    EnsureRunning(agent);
    return CompletedPause();
  }
  LogInfo("new korvex-service found. updating from " + installed + " to " + target);
  // Fetched and checked while the old agent still runs: a failed download
  // costs no outage and needs no rollback.
  auto binary = FetchRelease(parts, gate, release, std::move(statement), Event::kUpdateFailed);
  if (!binary) return binary.error();
  agent::AgentUpdate update(agent, release, sleep_);
  // No backup of the binary, no update: a failure would leave no agent. Not
  // tried again soon either: each try downloads the release anew.
  const agent::StepOutcome backup = update.Backup();
  LogFailures(backup.failures);
  if (!backup.result) {
    record_.StepFailed(Event::kUpdateFailed, backup.result.error().message());
    return CompletedPause();
  }
  // A binary held open by another process (any user who may read it) could
  // not be replaced once the old agent is stopped: the update waits for
  // the next try, the agent never stopped.
  if (auto replaceable = install::CheckReplaceable(release.exec_path()); !replaceable) {
    LogError(replaceable.error().message());
    record_.StepFailed(Event::kUpdateFailed, replaceable.error().message());
    return kRetryPause;
  }
  RecordPendingBinary(binary->staging(), release.metadata().filename, release.dir(), state);
  {
    // From the old agent's stop until an agent runs again, a stop waits.
    const auto shield = agent.ShieldFromStop();
    const agent::StepOutcome updated = update.Update(std::move(*binary));
    LogFailures(updated.failures);
    RecordInstalledBinary(agent, release.metadata().filename, release.dir(), state);
    if (!updated.result && updated.result.error().IsCancelled()) {
      LogInfo("the update of korvex-service to version " + target + " was not begun: the updater is stopping");
      return kRetryPause;
    }
    if (!updated.result) {
      record_.StepFailed(Event::kUpdateFailed,
                         Error::Wrap("failed to update korvex-service", updated.result.error()).message());
      LogError("failed to update korvex-service. rolling back to previous version");
      RollBack(agent, update, release, installed, state);
      return CompletedPause();
    }
  }
  LogInfo("successfully updated korvex-service to version " + target);
  return Judge(parts, agent, update, release, installed, state);
}

std::chrono::milliseconds UpdatePass::Judge(Parts& parts, agent::AgentCommandLine& agent, agent::AgentUpdate& update,
                                            const agent::AgentRelease& release, const std::string& installed,
                                            UpdaterState& state) {
  const std::string& target = release.version();
  if (!KeepsRunning(update, target)) {
    if (parts.stop.stop_requested()) {
      LogInfo("the updater is stopping within the health check of korvex-service " + target +
              "; the next pass runs it again");
      return kRetryPause;
    }
    const std::string unhealthy = "health check of korvex-service " + target + " failed: it stopped running within " +
                                  std::to_string(health_check_.count()) + " s";
    LogInfo(unhealthy);
    record_.HealthCheckFailed(unhealthy);
    // Recorded before the rollback: a stop or a crash during it must not
    // let the next start install the failed version again.
    state.Record(target, std::chrono::system_clock::now());
    if (auto saved = state.Save(release.dir()); !saved) {
      LogError(Error::Wrap("error saving the failed version", saved.error()).message());
    }
    LogError("failed to update korvex-service. rolling back to previous version");
    RollBack(agent, update, release, installed, state);
    return CompletedPause();
  }
  update.RemoveBackups();
  record_.Updated(target);
  RaiseFloor(parts.verifier, release, state);
  return CompletedPause();
}

void UpdatePass::RollBack(agent::AgentCommandLine& agent, agent::AgentUpdate& update,
                          const agent::AgentRelease& release, const std::string& installed, UpdaterState& state) {
  const auto shield = agent.ShieldFromStop();
  // The backup's bytes count as the updater's before they are copied back,
  // so that a crash in the copy leaves a binary the next pass still runs.
  const std::string& filename = release.metadata().filename;
  RecordPendingBinary(release.PathOf(filename + std::string(install::kBackupSuffix)), filename, release.dir(), state);
  const agent::Rollback rollback = update.Restore();
  LogRollback(rollback);
  RecordInstalledBinary(agent, filename, release.dir(), state);
  record_.RolledBack(rollback, installed);
}

std::optional<std::chrono::milliseconds> UpdatePass::FinishCutUpdate(Parts& parts, const ReleaseGate& gate,
                                                                     const std::string& dir) {
  const std::optional<agent::CutUpdate> cut = agent::FindCutUpdate(dir);
  if (!cut) return std::nullopt;
  auto release = agent::AgentRelease::InPlace(
      {.filename = cut->filename, .version = cut->to_version, .config_name = cut->config_name}, dir);
  if (!release) {
    LogWarning(Error::Wrap("the record of an unfinished update is not used", release.error()).message());
    return std::nullopt;
  }
  agent::AgentCommandLine agent(*release, parts.stop, parts.shielded_stop);
  if (!MayRunFrom(release->dir(), release->exec_path())) {
    record_.Refused();
    return kRetryPause;
  }
  UpdaterState state = LoadState(dir);
  if (gate.AdmitInstalled(agent, *release, state) != InstalledBinary::kAdmitted) return std::nullopt;
  const std::string& target = release->version();
  record_.Target(target);
  record_.Agent(target);
  LogInfo("the update of korvex-service from " + cut->from_version + " to " + target +
          " ended before its health check did; finishing it");
  agent::AgentUpdate update(agent, *release, sleep_);
  // Cut before its start, or stopped since: started as the update would.
  if (auto running = agent.IsRunning(); running && !*running) {
    const auto shield = agent.ShieldFromStop();
    if (!KeepRunning(agent)) {
      record_.StepFailed(Event::kUpdateFailed, "failed to update korvex-service: korvex-service " + target +
                                                   " does not start");
      LogError("failed to update korvex-service. rolling back to previous version");
      RollBack(agent, update, *release, cut->from_version, state);
      return CompletedPause();
    }
  }
  return Judge(parts, agent, update, *release, cut->from_version, state);
}

bool UpdatePass::KeepsRunning(agent::AgentUpdate& update, const std::string& version) {
  if (health_check_.count() == 0) return true;
  const std::string window = std::to_string(health_check_.count()) + " s";
  LogInfo("health check of korvex-service " + version + " for " + window);
  auto stays = update.StaysRunning(health_check_);
  // A query the stop cut short says nothing of the agent.
  if (!stays && !stop_.stop_requested()) LogError(stays.error().message());
  if (!stays || !*stays) return false;
  LogInfo("korvex-service " + version + " kept running for " + window + "; update kept");
  return true;
}

void UpdatePass::EnsureRunning(agent::AgentCommandLine& agent) {
  auto running = agent.IsRunning();
  if (!running) {
    // Unknown is not stopped: a start would fail on a running agent and
    // the re-registration after it would stop a healthy one.
    LogWarning(running.error().message() + "; korvex-service is left as it is until the next pass");
    return;
  }
  if (*running) return;
  LogInfo("starting korvex-service");
  if (KeepRunning(agent)) {
    record_.StartedAgain();
  } else {
    record_.StartFailed();
  }
}

bool UpdatePass::KeepRunning(agent::AgentCommandLine& agent) {
  auto started = agent.Start();
  if (started) return true;
  // An agent whose registration is gone (an install whose start failed
  // leaves it so) would otherwise never run again until a new version
  // ships: register it afresh and start it once more.
  LogError(Error::Wrap("could not start korvex-service", started.error()).message());
  if (auto registered = agent.Register(); !registered) {
    LogError(Error::Wrap("could not register korvex-service again", registered.error()).message());
    return false;
  }
  if (auto again = agent.Start(); !again) {
    LogError(Error::Wrap("korvex-service did not start after registering it again", again.error()).message());
    return false;
  }
  LogInfo("registered korvex-service again and started it");
  return true;
}

}  // namespace korvex::updater
