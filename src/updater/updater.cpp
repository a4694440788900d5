#include "updater/updater.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "agent/semver.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/self.h"
#include "install/install_dir.h"
#include "install/install_guard.h"
#include "log/logger.h"
#include "net/proxy/proxy_setting.h"
#include "updater/config.h"
#include "updater/failed_versions.h"
#include "updater/logging.h"
#include "updater/pass_lock.h"
#include "updater/release_trust.h"

namespace korvex::updater {

void RemoveOldLogFile(const std::string& dir) {
  LogDebug("cleaning up old log file: korvex_service_updater.log");
  const std::string path = JoinPath({dir, "logs", "korvex_service_updater.log"});
  (void)RemoveFile(path);  // usually not there
}

bool MayRunFrom(const std::string& dir, const std::string& program) {
  auto guarded = install::CheckGuarded(dir, program);
  if (!guarded) LogError(Error::Wrap("nothing is run from " + dir, guarded.error()).message());
  return guarded.has_value();
}

Status Updater::Start() {
  RemoveOldLogFile(dir_);
  SetUpLogging(dir_);
  std::thread([this] { Run(); }).detach();
  return {};
}

Status Updater::Stop() {
  LogInfo("Stopping");
  {
    std::unique_lock lock(worker_mutex_);
    stopping_ = true;
    // The worker ends its agent command and transfer itself (EndPass), as
    // the pass would here; one that does not end in time is killed.
    if (worker_ != nullptr && worker_->Terminate() &&
        !worker_ended_.wait_for(lock, kWorkerStopGrace, [this] { return worker_ == nullptr; })) {
      (void)worker_->Kill();
    }
  }
  EndPass();
  if (interactive_) EndProcess(0);
  return {};
}

void Updater::EndPass() {
  if (auto agent = agent_.load()) {
    agent->KillLastCommand();
    // The running agent and the old binary stay as they were.
    agent->client().CancelTransfers();
  }
}

std::chrono::minutes LongPause(std::chrono::system_clock::time_point seed_time) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(seed_time.time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<int> extra(0, 119);
  return std::chrono::minutes(240 + extra(generator));
}

void Updater::StartTask(bool announce) {
  auto config = LoadConfiguration(dir_, announce);
  if (!config) {
    LogError(config.error().message());
    EndProcess(1);
  }
  LogDebug("configuration: {ApiUrl:" + config->api_url + "}");
  backend::ClientSettings settings{
      .proxy_lookup = proxy::ProxyUrlForRequest, .trust = BuiltInReleaseTrust(), .version = version_};
  if (announce && settings.trust.signing_keys.empty()) {
    LogWarning("agent binaries are not signature-checked: this build carries no publisher keys");
  }
  auto client = backend::BackendClient::Create(config->api_url, std::move(settings));
  if (!client) {
    LogError("error parsing base url: " + client.error().message());
    EndProcess(1);
  }
  health_check_ = config->health_check;
  agent_.store(std::make_shared<agent::Agent>(std::move(*client), sleep_));
}

std::chrono::milliseconds Updater::RunPass() {
  // One pass at a time per host: a console run beside the service waits.
  auto lock = PassLock::TryAcquire(dir_);
  if (!lock) {
    LogError(Error::Wrap("error taking the update lock", lock.error()).message());
    return kRetryPause;
  }
  if (!*lock) {
    LogInfo("another korvex-service-updater is updating this host; trying again later");
    return kRetryPause;
  }

  const auto agent = agent_.load();
  auto metadata = agent->client().GetComponentMetadata(kComponent);
  if (!metadata) {
    LogError(metadata.error().message());
    return kRetryPause;
  }
  // Read once per pass: every step of the pass works in this directory.
  auto location = install::GetInstallPath();
  if (!location) {
    LogError(location.error().message());
    return kRetryPause;
  }
  if (auto set = agent->SetMetadata(std::move(*metadata), std::move(location->dir)); !set) {
    LogError(set.error().message());
    return kRetryPause;
  }
  // Nothing runs from a directory where a user could swap what runs.
  if (!MayRunFrom(agent->dir(), agent->exec_path())) return kRetryPause;
  const std::string target = agent->metadata()->version;
  const std::string installed = agent->InstalledVersion();

  if (installed.empty()) {
    LogInfo("no korvex-service detected. installing new one in version " + target);
    auto binary = agent->FetchBinary();
    if (!binary) {
      LogError(binary.error().message());
    } else {
      agent->Install(std::move(*binary));
    }
  } else if (agent::CompareVersions("v" + installed, "v" + target) < 0) {
    return UpdateTo(*agent, installed, target);
  } else {
    LogInfo("korvex-service is up to date with version " + installed);
    EnsureRunning(*agent);
  }
  return LongPause(std::chrono::system_clock::now());
}

std::chrono::milliseconds Updater::UpdateTo(agent::Agent& agent, const std::string& installed,
                                            const std::string& target) {
  auto failed = FailedVersions::Load(agent.dir());
  if (!failed) {
    LogWarning(failed.error().message());
    failed = FailedVersions();
  }
  if (failed->Skips(target, std::chrono::system_clock::now())) {
    LogInfo("korvex-service version " + target + " failed its health check within the last 24 hours; keeping " +
            installed);
    EnsureRunning(agent);
    return LongPause(std::chrono::system_clock::now());
  }
  LogInfo("new korvex-service found. updating from " + installed + " to " + target);
  // Fetched and checked while the old agent still runs: a failed download
  // costs no outage and needs no rollback.
  auto binary = agent.FetchBinary();
  if (!binary) {
    LogError(binary.error().message());
    return kRetryPause;
  }
  // No backup of the binary, no update: a failure would leave no agent.
  if (!agent.Backup()) return kRetryPause;
  if (auto updated = agent.Update(std::move(*binary)); !updated) {
    // A stop killed the step in progress: the next start carries on from
    // what is on disk, and a rollback begun now would be cut off too.
    if (agent.Stopping()) return kRetryPause;
    LogError("failed to update korvex-service. rolling back to previous version");
    if (auto restored = agent.Restore(); !restored) LogError(restored.error().message());
    return LongPause(std::chrono::system_clock::now());
  }
  if (!KeepsRunning(agent, target)) {
    if (agent.Stopping()) return kRetryPause;
    LogInfo("health check of korvex-service " + target + " failed: it stopped running within " +
            std::to_string(health_check_.count()) + " s");
    // Recorded before the rollback: a stop or a crash during it must not
    // let the next start install the failed version again.
    failed->Record(target, std::chrono::system_clock::now());
    if (auto saved = failed->Save(agent.dir()); !saved) {
      LogError(Error::Wrap("error saving the failed version", saved.error()).message());
    }
    LogError("failed to update korvex-service. rolling back to previous version");
    if (auto restored = agent.Restore(); !restored) LogError(restored.error().message());
    return LongPause(std::chrono::system_clock::now());
  }
  agent.RemoveBackups();
  return LongPause(std::chrono::system_clock::now());
}

bool Updater::KeepsRunning(agent::Agent& agent, const std::string& version) {
  if (health_check_.count() == 0) return true;
  const std::string window = std::to_string(health_check_.count()) + " s";
  LogInfo("health check of korvex-service " + version + " for " + window);
  if (!agent.StaysRunning(health_check_)) return false;
  LogInfo("korvex-service " + version + " kept running for " + window + "; update kept");
  return true;
}

void Updater::EnsureRunning(agent::Agent& agent) {
  if (agent.IsRunning()) return;
  LogInfo("starting korvex-service");
  KeepRunning(agent);
}

void Updater::KeepRunning(agent::Agent& agent) {
  auto started = agent.Start();
  if (started) return;
  // An agent whose registration is gone (an install whose start failed
  // leaves it so) would otherwise never run again until a new version
  // ships: register it afresh and start it once more.
  LogError(Error::Wrap("could not start korvex-service", started.error()).message());
  if (auto registered = agent.Register(); !registered) {
    LogError(Error::Wrap("could not register korvex-service again", registered.error()).message());
    return;
  }
  if (auto again = agent.Start(); !again) {
    LogError(Error::Wrap("korvex-service did not start after registering it again", again.error()).message());
    return;
  }
  LogInfo("registered korvex-service again and started it");
}

int Updater::RunOnePass() {
  StartTask(/*announce=*/false);
  return RunPass() == kRetryPause ? kRetryExitStatus : 0;
}

std::chrono::milliseconds Updater::RunPassInWorker() {
  auto program = ExecutablePath();
  if (!program) {
    LogError(Error::Wrap("cannot start an update pass", program.error()).message());
    return kRetryPause;
  }
  Command worker(CommandSetup{.program = *program, .args = {"-pass"}, .share_output = true});
  {
    std::lock_guard lock(worker_mutex_);
    if (stopping_) return kRetryPause;
    if (auto started = worker.Start(); !started) {
      LogError(Error::Wrap("cannot start an update pass", started.error()).message());
      return kRetryPause;
    }
    worker_ = &worker;
  }
  const auto status = worker.Wait();
  {
    std::lock_guard lock(worker_mutex_);
    worker_ = nullptr;
    worker_ended_.notify_all();
    if (stopping_) return kRetryPause;
  }
  if (status && *status == 0) return LongPause(std::chrono::system_clock::now());
  if (status && *status == kRetryExitStatus) return kRetryPause;
  LogError(status ? "the update pass ended with exit status " + std::to_string(*status)
                  : Error::Wrap("the update pass could not be waited for", status.error()).message());
  return kRetryPause;
}

void Updater::Run() {
  StartTask();
  sleep_(kFirstPause);
  for (;;) sleep_(RunPassInWorker());
}

}  // namespace korvex::updater
