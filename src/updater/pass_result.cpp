#include "updater/pass_result.h"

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
    case Outcome::kWaiting:
      return "waiting";
  }
  return "failed";
}

std::string_view WaitingForName(WaitingFor waiting_for) {
  return waiting_for == WaitingFor::kWindow ? "window" : "rollout";
}

void PassResult::NoteError(const Error& cause) {
  if (!error) error = cause;
}

}  // namespace korvex::updater
