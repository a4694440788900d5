#include "updater/updater.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "install/install_dir.h"
#include "log/logger.h"
#include "net/proxy/proxy_setting.h"
#include "updater/config.h"
#include "updater/logging.h"
#include "updater/semver.h"

namespace korvex::updater {

void RemoveOldLogFile(const std::string& dir) {
  LogDebug("cleaning up old log file: korvex_service_updater.log");
  const std::string path = JoinPath({dir, "logs", "korvex_service_updater.log"});
  (void)RemoveFile(path);  // usually not there
}

Status Updater::Start() {
  RemoveOldLogFile(dir_);
  SetUpLogging(dir_);
  std::thread([this] { Run(); }).detach();
  return {};
}

Status Updater::Stop() {
  LogInfo("Stopping");
  if (auto agent = agent_.load()) agent->KillLastCommand();
  if (interactive_) EndProcess(0);
  return {};
}

std::chrono::minutes LongPause(std::chrono::system_clock::time_point seed_time) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(seed_time.time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<int> extra(0, 119);
  return std::chrono::minutes(240 + extra(generator));
}

void Updater::StartTask() {
  auto config = LoadConfiguration(dir_);
  if (!config) {
    LogError(config.error().message());
    EndProcess(1);
  }
  LogDebug("configuration: {ApiUrl:" + config->api_url + "}");
  auto client = backend::BackendClient::Create(config->api_url,
                                               backend::ClientSettings{.proxy_lookup = proxy::ProxyUrlForRequest});
  if (!client) {
    LogError("error parsing base url: " + client.error().message());
    EndProcess(1);
  }
  agent_.store(std::make_shared<agent::Agent>(std::move(*client), sleep_));
}

std::chrono::milliseconds Updater::RunPass() {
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
  const std::string target = agent->metadata()->version;
  const std::string installed = agent->InstalledVersion();

  if (installed.empty()) {
    LogInfo("no korvex-service detected. installing new one in version " + target);
    agent->Install();
  } else if (CompareVersions("v" + installed, "v" + target) < 0) {
    LogInfo("new korvex-service found. updating from " + installed + " to " + target);
    // No backup of the binary, no update: a failure would leave no agent.
    if (!agent->Backup()) return kRetryPause;
    if (auto updated = agent->Update(); !updated) {
      // A stop killed the step in progress: the next start carries on from
      // what is on disk, and a rollback begun now would be cut off too.
      if (agent->Stopping()) return kRetryPause;
      LogError("failed to update korvex-service. rolling back to previous version");
      if (auto restored = agent->Restore(); !restored) LogError(restored.error().message());
    }
  } else {
    LogInfo("korvex-service is up to date with version " + installed);
    if (!agent->IsRunning()) {
      LogInfo("starting korvex-service");
      KeepRunning(*agent);
    }
  }
  return LongPause(std::chrono::system_clock::now());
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

void Updater::Run() {
  StartTask();
  sleep_(kFirstPause);
  for (;;) sleep_(RunPass());
}

}  // namespace korvex::updater
