// What an update pass did, as a value: the pass's steps fill it at the
// branches that decide, and UpdatePass::Run hands it on once, to the event
// log and the status file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/events.h"
#include "updater/pauses.h"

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
  kWaiting,     // the update waits for the host's rollout stage or its update window
};

// What a waiting host waits for.
enum class WaitingFor {
  kRollout,  // its stage of the release's staged rollout
  kWindow,   // its update window
};

// "installed", "updated", "current", "started", "rolled_back", "failed",
// "refused", "skipped", "locked", "stale", "waiting".
[[nodiscard]] std::string_view OutcomeName(Outcome outcome);
// "rollout", "window".
[[nodiscard]] std::string_view WaitingForName(WaitingFor waiting_for);

// What a waiting host waits for, and from when it may act.
struct PassWait {
  WaitingFor waiting_for = WaitingFor::kRollout;
  std::chrono::sys_seconds eligible_at;

  friend bool operator==(const PassWait&, const PassWait&) = default;
};

// One entry of the operator's news for the event log; its text is the
// log's for the same news.
struct Notice {
  Event event;
  std::string text;
};

struct PassResult {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  // A pass that decides nothing else failed.
  Outcome outcome = Outcome::kFailed;
  std::string agent_version;   // the agent after the pass; empty: none, or unknown
  std::string target_version;  // the backend's; empty: not learnt
  // The pass's first error entry: what a later step met is logged, but the
  // first is what went wrong.
  std::optional<Error> error;
  std::string stale_since;  // RFC 3339 UTC, when the outcome is kStale
  std::optional<PassWait> wait;  // when the outcome is kWaiting
  std::vector<Notice> notices;  // in the order they happened
  // The pause the service takes before the next pass.
  std::chrono::milliseconds pause = kRetryPause;

  // Keeps `cause` as the pass's error unless one came first.
  void NoteError(const Error& cause);
  void Notify(Event event, std::string text) { notices.push_back({event, std::move(text)}); }
};

}  // namespace korvex::updater
