// What an update pass did, as the pass itself records it at the branch that
// decides: the status file and the event log take it from here, not from
// the log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/agent_update.h"
#include "base/error.h"
#include "updater/events.h"

namespace korvex::updater {

enum class Outcome {
  kInstalled,   // no agent was there; the target now runs
  kUpdated,     // the target replaced an older agent and kept running
  kCurrent,     // nothing to do
  kStarted,     // the current agent was found stopped and started
  kRolledBack,  // an update failed; the earlier agent runs again
  kFailed,      // the pass's error; the agent as it was
  kRefused,     // the install guard refused to run anything
  kSkipped,     // the target failed its health check lately
  kLocked,      // another updater held the pass
  kStale,       // the target's signed statement expired: nothing installed or updated
};

// "installed", "updated", "current", "started", "rolled_back", "failed",
// "refused", "skipped", "locked", "stale".
[[nodiscard]] std::string_view OutcomeName(Outcome outcome);

struct PassReport {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  Outcome outcome = Outcome::kFailed;
  std::string agent_version;   // the agent after the pass; empty: none, or unknown
  std::string target_version;  // the backend's; empty: not learnt
  std::string error;           // the pass's first error, as logged; empty: none
  std::string stale_since;     // RFC 3339 UTC, when the outcome is kStale
};

// Fills a PassReport through one pass and reports the operator's news to
// the event log as it happens. A pass that decides nothing else failed;
// its error is the first error entry logged between Begin and End, unless
// the pass names a better one first.
class PassRecord {
 public:
  PassRecord() = default;
  PassRecord(const PassRecord&) = delete;
  PassRecord& operator=(const PassRecord&) = delete;
  ~PassRecord();

  // A new report, started now, that watches the log for its error.
  void Begin();
  // Ends the report now and stops watching the log: the pass's record.
  [[nodiscard]] PassReport End();

  void Locked() { Set(Outcome::kLocked); }
  void Refused() { Set(Outcome::kRefused); }
  void Current() { Set(Outcome::kCurrent); }
  void Target(std::string version);
  void Agent(std::string version);

  // "successfully installed NAME in version V" (1100).
  void Installed(const std::string& filename, const std::string& version);
  // "successfully updated korvex-service to version V" (1101), once it kept
  // running.
  void Updated(const std::string& version);
  // The skip's log text (1201).
  void Skipped(const std::string& text);
  // The target's statement expired at `since` (RFC 3339); the warning's
  // log text (1202).
  void Stale(const std::string& text, std::string since);
  // A current or skipped agent found stopped and started (1103); a current
  // one makes the pass "started".
  void StartedAgain();
  // It would not start: the pass failed.
  void StartFailed() { Set(Outcome::kFailed); }
  // A fetch that failed: a release refused for what it is (1302), or one
  // cut on the way, the install's or update's failure (`otherwise`). The
  // text is the logged error.
  void FetchFailed(const Error& error, Event otherwise);
  // A failed install or update step (1300, 1301); its text is the pass's
  // error unless one came first.
  void StepFailed(Event event, const std::string& text);
  // The health check's log text (1200), the pass's error.
  void HealthCheckFailed(const std::string& text);
  // After a failed update: rolled back to `installed` (1102) when the old
  // agent was registered and started, else failed with no agent known.
  void RolledBack(const agent::Rollback& rollback, const std::string& installed);

 private:
  void Set(Outcome outcome);
  void NoteError(std::string_view text);

  std::mutex mutex_;  // the log's watch runs on whichever thread logs
  PassReport report_;
  bool watching_ = false;
};

}  // namespace korvex::updater
