// Updater: the program object the service host runs. Start launches the
// update task and returns at once; Stop kills an agent command still in
// flight and, when running interactively, ends the process.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/updater/ko-service.h"
#include "service/service.h"

namespace korvex::updater {

class Updater : public service::Program {
 public:
  // `interactive`: whether Stop ends the process (no service manager to
  // report to).
  Updater(std::string dir, std::string exec, bool interactive)
      : Dir(std::move(dir)), Exec(std::move(exec)), interactive_(interactive) {}

  std::string Dir;   // the install directory
  std::string Exec;  // full path of the updater's own executable
  // The agent's lifecycle object; set once by the update task before its
  // first pass, read by Stop on the host's thread.
  std::atomic<std::shared_ptr<updater::KorvexService>> KorvexService;

  Status Start() override;
  Status Stop() override;

 private:
  void run();  // the update task; never returns

  bool interactive_;
};

// Deletes the single log file of earlier versions; failures are ignored.
void cleanupLogging(const std::string& dir);

}  // namespace korvex::updater
