#include "cmd/updater/updater.h"

#include <chrono>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "cmd/updater/logging.h"
#include "log/logger.h"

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

void Updater::run() {
  KorvexService.store(std::make_shared<updater::KorvexService>());
  // The update cycle takes over from here; until then the task only keeps
  // its place for the life of the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace korvex::updater
