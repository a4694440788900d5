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

void cleanupLogging(const std::string& dir) {
  LogDebug("cleaning up old log file: korvex_service_updater.log");
  const std::string path = JoinPath({dir, "logs", "korvex_service_updater.log"});
  (void)RemoveFile(path);  // usually not there
}

Status Updater::Start() {
  cleanupLogging(Dir);
  setupLogging(Dir);
  std::thread([this] { run(); }).detach();
  return {};
}

Status Updater::Stop() {
  LogInfo("Stopping");
  if (auto service = KorvexService.load()) service->killLastCommand();
  if (interactive_) EndProcess(0);
  return {};
}

std::chrono::minutes longPause(std::chrono::system_clock::time_point seed_time) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(seed_time.time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<int> extra(0, 119);
  return std::chrono::minutes(240 + extra(generator));
}

void Updater::startTask() {
  auto config = loadConfiguration(Dir);
  if (!config) {
    LogError(config.error().message());
    EndProcess(1);
  }
  LogDebug("configuration: {ApiUrl:" + config->ApiUrl + "}");
  std::shared_ptr<api::KorvexAPIclient> client = api::KorvexAPIclient::New(
      config->ApiUrl, api::ClientSettings{.proxy_lookup = proxy::ProxyUrlForRequest});
  if (!client) EndProcess(1);  // New logged why
  auto service = std::make_shared<updater::KorvexService>();
  service->Api = std::move(client);
  service->Pause = Pause;
  KorvexService.store(std::move(service));
}

std::chrono::milliseconds Updater::runPass() {
  const auto service = KorvexService.load();
  auto metadata = service->Api->GetComponentMetaData(kComponent);
  if (!metadata) {
    LogError(metadata.error().message());
    return kRetryPause;
  }
  if (auto set = service->SetMetaData(std::move(*metadata)); !set) {
    LogError(set.error().message());
    return kRetryPause;
  }
  const std::string target = service->MetaData->Version;
  const std::string installed = utils::GetInstalledServiceVersion(service->ExecPath);

  if (installed.empty()) {
    LogInfo("no korvex-service detected. installing new one in version " + target);
    service->install();
  } else if (CompareVersions("v" + installed, "v" + target) < 0) {
    LogInfo("new korvex-service found. updating from " + installed + " to " + target);
    service->backup();
    if (auto updated = service->update(); !updated) {
      // A stop killed the step in progress: the next start carries on from
      // what is on disk, and a rollback begun now would be cut off too.
      if (service->stopping()) return kRetryPause;
      LogError("failed to update korvex-service. rolling back to previous version");
      if (auto restored = service->restore(); !restored) LogError(restored.error().message());
    }
  } else {
    LogInfo("korvex-service is up to date with version " + installed);
    if (!service->isRunning()) {
      LogInfo("starting korvex-service");
      keepRunning(*service);
    }
  }
  return longPause(std::chrono::system_clock::now());
}

void Updater::keepRunning(updater::KorvexService& service) {
  auto started = service.startKorvexService();
  if (started) return;
  // An agent whose registration is gone (an install whose start failed
  // leaves it so) would otherwise never run again until a new version
  // ships: register it afresh and start it once more.
  LogError(Error::Wrap("could not start korvex-service", started.error()).message());
  if (auto registered = service.installKorvexService(); !registered) {
    LogError(Error::Wrap("could not register korvex-service again", registered.error()).message());
    return;
  }
  if (auto again = service.startKorvexService(); !again) {
    LogError(Error::Wrap("korvex-service did not start after registering it again", again.error()).message());
    return;
  }
  LogInfo("registered korvex-service again and started it");
}

void Updater::run() {
  startTask();
  Pause(kFirstPause);
  for (;;) Pause(runPass());
}

}  // namespace korvex::updater
