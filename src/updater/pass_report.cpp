#include "updater/pass_report.h"

#include "log/logger.h"

namespace korvex::updater {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInstalled:
      return "installed";
    case Outcome::kUpdated:
      return "updated";
    case Outcome::kCurrent:
      return "current";
    case Outcome::kStarted:
      return "started";
    case Outcome::kRolledBack:
      return "rolled_back";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kLocked:
      return "locked";
    case Outcome::kStale:
      return "stale";
  }
  return "failed";
}

PassRecord::~PassRecord() {
  if (watching_) log::Logger::Instance().SetErrorWatch(nullptr);
}

void PassRecord::Begin() {
  {
    std::lock_guard lock(mutex_);
    report_ = PassReport{.started = std::chrono::system_clock::now()};
  }
  log::Logger::Instance().SetErrorWatch([this](std::string_view text) { NoteError(text); });
  watching_ = true;
}

PassReport PassRecord::End() {
  log::Logger::Instance().SetErrorWatch(nullptr);
  watching_ = false;
  std::lock_guard lock(mutex_);
  report_.ended = std::chrono::system_clock::now();
  return report_;
}

void PassRecord::Set(Outcome outcome) {
  std::lock_guard lock(mutex_);
  report_.outcome = outcome;
}

void PassRecord::NoteError(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (report_.error.empty()) report_.error = text;
}

void PassRecord::Target(std::string version) {
  std::lock_guard lock(mutex_);
  report_.target_version = std::move(version);
}

void PassRecord::Agent(std::string version) {
  std::lock_guard lock(mutex_);
  report_.agent_version = std::move(version);
}

void PassRecord::Installed(const std::string& filename, const std::string& version) {
  Set(Outcome::kInstalled);
  Agent(version);
  Report(Event::kAgentInstalled, "successfully installed " + filename + " in version " + version);
}

void PassRecord::Updated(const std::string& version) {
  Set(Outcome::kUpdated);
  Agent(version);
  Report(Event::kAgentUpdated, "successfully updated korvex-service to version " + version);
}

void PassRecord::Skipped(const std::string& text) {
  Set(Outcome::kSkipped);
  Report(Event::kVersionSkipped, text);
}

void PassRecord::Stale(const std::string& text, std::string since) {
  {
    std::lock_guard lock(mutex_);
    report_.outcome = Outcome::kStale;
    report_.stale_since = std::move(since);
  }
  Report(Event::kReleaseStale, text);
}

void PassRecord::StartedAgain() {
  std::string version;
  {
    std::lock_guard lock(mutex_);
    // A skip stays the news of a pass that also started the agent.
    if (report_.outcome == Outcome::kCurrent) report_.outcome = Outcome::kStarted;
    version = report_.agent_version;
  }
  Report(Event::kAgentStartedAgain, "korvex-service " + version + " was found stopped and started again");
}

void PassRecord::FetchFailed(const Error& error, Event otherwise) {
  Report(error.IsIn(ErrorCategory::kTransient) ? otherwise : Event::kReleaseRefused, error.message());
}

void PassRecord::StepFailed(Event event, const std::string& text) {
  NoteError(text);
  Report(event, text);
}

void PassRecord::HealthCheckFailed(const std::string& text) {
  NoteError(text);
  Report(Event::kHealthCheckFailed, text);
}

void PassRecord::RolledBack(const agent::Rollback& rollback, const std::string& installed) {
  if (!rollback.registered || !rollback.started) {
    Set(Outcome::kFailed);
    Agent({});  // none may run now
    return;
  }
  Set(Outcome::kRolledBack);
  Agent(installed);
  Report(Event::kAgentRolledBack, "korvex-service was rolled back to version " + installed);
}

}  // namespace korvex::updater
