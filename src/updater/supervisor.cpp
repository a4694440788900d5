#include "updater/supervisor.h"

#include <algorithm>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "base/self.h"
#include "log/diagnostics.h"
#include "log/logger.h"
#include "net/url.h"
#include "updater/config.h"
#include "updater/events.h"
#include "updater/logging.h"
#include "updater/own_home.h"
#include "updater/pauses.h"
#include "updater/release_trust.h"
#include "updater/status_file.h"

namespace korvex::updater {

void RemoveOldLogFile(const std::string& dir) {
  LogDebug("cleaning up old log file: korvex_service_updater.log");
  const std::string path = JoinPath({dir, "logs", "korvex_service_updater.log"});
  Ignore(RemoveFile(path), "usually not there");
}

namespace {

// "120 minutes", or the milliseconds of a limit that is no whole minute.
std::string DescribeLimit(std::chrono::milliseconds limit) {
  if (limit % std::chrono::minutes(1) == std::chrono::milliseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) + " minutes";
  }
  return std::to_string(limit.count()) + " ms";
}

constexpr std::chrono::milliseconds kStopMargin = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kMinStopGrace = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kMaxStopGrace = std::chrono::seconds(15);

}  // namespace

std::chrono::milliseconds StopGraceWithin(std::chrono::milliseconds kill_timeout) {
  return std::clamp(kill_timeout - kStopMargin, kMinStopGrace, kMaxStopGrace);
}

Supervisor::Supervisor(std::string dir, Settings settings)
    : dir_(std::move(dir)),
      settings_(std::move(settings)),
      stop_grace_(settings_.stop_grace.value_or(StopGraceWithin(service::KillTimeout()))) {
  if (settings_.worker.program.empty()) {
    // Resolved now: the executable a pass runs is the one the service runs.
    auto program = ExecutablePath();
    settings_.worker = CommandSetup{.program = program.value_or(std::string()),
                                    .args = {"-pass", dir_},
                                    .share_output = true,
                                    .stoppable = true};
  }
  if (!settings_.set_up_logging) {
    settings_.set_up_logging = [dir = dir_] {
      RemoveOldLogFile(dir);
      SetUpLogging(dir);
    };
  }
  if (!settings_.check_home) {
    settings_.check_home = [dir = dir_] { return HoldOwnHome(dir); };
  }
}

Supervisor::~Supervisor() {
  stop_.request_stop();
  EndTask();
}

Status Supervisor::Start() {
  // Nothing is read from or written into a home a user could change: the
  // log waits until the guard passes (SupervisePass says why, on standard
  // error).
  if (settings_.check_home()) SetUpLog();
  Report(Event::kUpdaterStarted, std::string(kServiceName) + " " + settings_.version + " started");
  task_ = std::jthread([this] { Run(); });
  return {};
}

Status Supervisor::Stop() {
  {
    // A Prepare under way logs first; none begins after "Stopping".
    std::lock_guard lock(prepare_mutex_);
    LogInfo("Stopping");
    stop_.request_stop();  // ends the pause at once
  }
  Report(Event::kUpdaterStopping, std::string(kServiceName) + " " + settings_.version + " is stopping");
  EndTask();
  return {};
}

void Supervisor::EndTask() {
  {
    // A worker runs only if it was started before the stop was asked.
    std::unique_lock lock(mutex_);
    if (worker_ != nullptr) EndWorker(lock);
  }
  if (task_.joinable()) task_.join();
}

void Supervisor::OnEnded(std::function<void()> ended) {
  std::lock_guard lock(mutex_);
  ended_ = std::move(ended);
}

void Supervisor::SetUpLog() {
  settings_.set_up_logging();
  logging_ = true;
}

void Supervisor::EndWorker(std::unique_lock<std::mutex>& lock) {
  // The worker ends its agent command and transfer itself; one that does
  // not end in time is killed with everything it started.
  if (worker_->Terminate() && !worker_ended_.wait_for(lock, stop_grace_, [this] { return worker_ == nullptr; }) &&
      worker_->Kill()) {
    LogWarning("the update pass did not end within " + DescribeLimit(stop_grace_) +
               " of the stop and was ended with everything it started");
  }
}

Status Supervisor::Prepare() {
  auto config = LoadConfiguration(dir_);
  if (!config) {
    LogError(config.error().message());
    return Fail(config.error());
  }
  if (auto url = net::Url::Parse(config->api_url); !url) {
    LogError("error parsing base url: " + url.error().message());
    return Fail(url.error());
  }
  pass_limit_ = config->pass_limit;
  if (BuiltInReleaseTrust().signing_keys.empty()) {
    LogWarning("agent binaries are not signature-checked: this build carries no publisher keys");
  }
  return {};
}

bool Supervisor::PrepareUnlessStopped() {
  std::lock_guard lock(prepare_mutex_);
  return stop_.stop_requested() || Prepare();
}

void Supervisor::EndOnFailure() {
  failed_ = true;
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    ended = ended_;
  }
  if (ended) ended();
}

std::chrono::milliseconds Supervisor::SupervisePass() {
  auto home = settings_.check_home();
  if (!home) {
    log::WriteDiagnostic("ERROR: no update pass is started: " + home.error().message());
    return kRetryPause;
  }
  if (!logging_) {
    SetUpLog();
    if (!PrepareUnlessStopped()) {
      failed_ = true;  // the task ends here
      return kRetryPause;
    }
  }
  // Each pass reads the file afresh; a broken one is the worker's to report.
  if (auto config = LoadConfiguration(dir_, /*announce=*/false)) {
    pass_limit_ = config->pass_limit;
    // A fleet that waited for its window arrives over the window's first quarter.
    window_spread_ = config->update_window ? std::chrono::seconds(config->update_window->length / 4)
                                           : std::chrono::seconds(kEligibleSpread);
  }
  const auto pause = RunWorker(settings_.pass_limit.value_or(pass_limit_), std::move(*home));
  NoteNextPass(pause);
  return pause;
}

void Supervisor::NoteNextPass(std::chrono::milliseconds pause) {
  if (stop_.stop_requested()) return;  // no next pass from this process
  const auto next = std::chrono::system_clock::now() + pause;
  if (auto written = WriteNextPass(dir_, settings_.version, next); !written) {
    LogWarning(Error::Wrap("error writing the next pass to the status file", written.error()).message());
  }
}

std::chrono::milliseconds Supervisor::RunWorker(std::chrono::milliseconds limit, install::GuardedPath home) {
  Command worker(settings_.worker);
  {
    std::lock_guard lock(mutex_);
    if (stop_.stop_requested()) return kRetryPause;
    if (auto started = worker.Start(); !started) {
      LogError(Error::Wrap("cannot start an update pass", started.error()).message());
      return kRetryPause;
    }
    worker_ = &worker;
  }
  // Started from what was checked: the executable and its way need no
  // holding now (an upgrade may replace them once the service stops).
  home = install::GuardedPath();
  // At the limit the worker is asked to end its agent command and transfer
  // itself, and killed with its tree after the grace; a stop ends it from
  // the stopping thread (Stop), and this one goes on waiting.
  const auto status = WaitCommandFor(worker, TimeLimit{.limit = limit, .grace = stop_grace_});
  {
    std::lock_guard lock(mutex_);
    worker_ = nullptr;
  }
  worker_ended_.notify_all();
  if (stop_.stop_requested()) return kRetryPause;
  if (!status && status.error().IsTimedOut()) {
    LogError("the update pass did not end within " + DescribeLimit(limit) +
             " (pass_limit_minutes) and was ended with everything it started");
    return kRetryPause;
  }
  if (status && *status == 0) return PauseAfterCompletedPass();
  if (status && *status == kRetryExitStatus) return kRetryPause;
  LogError(status ? "the update pass ended with exit status " + std::to_string(*status)
                  : Error::Wrap("the update pass could not be waited for", status.error()).message());
  return kRetryPause;
}

std::chrono::milliseconds Supervisor::PauseAfterCompletedPass() const {
  const auto now = std::chrono::system_clock::now();
  const std::optional<PassWait> wait = ReadPassWait(dir_);
  if (!wait) return LongPause(now);
  const std::chrono::seconds spread =
      wait->waiting_for == WaitingFor::kWindow ? window_spread_ : std::chrono::seconds(kEligibleSpread);
  return PauseUntilEligible(now, wait->eligible_at, spread);
}

void Supervisor::Run() {
  const std::stop_token stop = stop_.get_token();
  if (logging_ && !PrepareUnlessStopped()) return EndOnFailure();
  if (!settings_.sleeper(kFirstPause, stop)) return;
  while (!stop.stop_requested()) {
    const auto pause = SupervisePass();
    if (Failed()) return EndOnFailure();
    if (!settings_.sleeper(pause, stop)) return;
  }
}

}  // namespace korvex::updater
