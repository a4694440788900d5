// A verified release kept for a later pass. A host that must wait before it
// may replace the agent (a staged rollout, an update window) still fetches
// and checks the release while it waits, so that the pass that may update
// uses it without fetching it again. It lies in the staging folder's kept
// folder (install::KeptDirOf), which no name from the backend reaches and
// the staging folder's clearing spares: the binary under the release's
// Filename and beside it "NAME.kept.json", what it was admitted with. One
// release at most is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/release.h"
#include "backend/download.h"
#include "base/error.h"
#include "base/staged_file.h"

namespace korvex::agent {

inline constexpr std::string_view kKeptRecordSuffix = ".kept.json";

// A kept binary's record: the target version it was fetched as, and its
// address, size, SHA-256 and digest text.
struct KeptRelease {
  std::string version;
  backend::Admission admission;
};

// Where the release's binary is kept.
[[nodiscard]] std::string KeptBinaryPath(const AgentRelease& release);

// Keeps a binary FetchBinary verified, with the admission it handed back
// beside it, in place of any release kept before (binary and record):
// the binary is moved into the kept folder (a rename on the staging
// folder's volume; one FetchBinary took from there stays where it lies),
// then the record written beside it (a staged write). On an error nothing
// is kept.
[[nodiscard]] Status KeepAhead(const AgentRelease& release, StagedFile binary, const backend::Admission& admission);

// The record of the release kept for `release` (its address and version),
// or none. Whatever else lies in the kept folder is removed: another
// release (one info entry), and one whose record cannot be read or that
// has none (one warning entry naming why).
[[nodiscard]] std::optional<KeptRelease> FindKept(const AgentRelease& release);

// FindKept's clearing alone, for a pass that may fetch nothing: whatever is
// kept for another release than `release` is removed.
void DropKeptForOthers(const AgentRelease& release);

// Removes the kept release, binary and record, with one warning entry
// naming why it is refused.
void DropKept(const AgentRelease& release, const Error& why);

// Removes the kept release's record only: its binary is the caller's now
// (FetchBinary's, adopted), to commit, keep again or drop.
void ForgetKept(const AgentRelease& release);

}  // namespace korvex::agent
