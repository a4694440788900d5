// ReleaseGate: every decision of a pass on what may run as LocalSystem. A
// release's target version (its validity and the floors), its statement
// (signature, component, version, file, configuration, freshness), its
// binary (digest, statement, publisher pin, its own -version) and the
// installed binary (the bytes the updater put in place) are each admitted
// or refused here, and nowhere else: the client only fetches, the verifier
// only judges bytes, and the pass only acts on what the gate admitted.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent_command_line.h"
#include "agent/release.h"
#include "agent/release_fetch.h"
#include "backend/client.h"
#include "backend/release_verifier.h"
#include "base/error.h"
#include "release/statement.h"
#include "updater/state_file.h"

namespace korvex::updater {

// What the gate made of the binary under the metadata's Filename.
enum class InstalledBinary {
  kNone,      // there is none: nothing to run
  kAdmitted,  // the updater's own bytes (or trusted once, and now recorded)
  kRefused,   // other bytes: nothing of it runs, and it counts as no agent
};

// The gate's verdict on the installed binary, with what the caller logs.
struct [[nodiscard]] InstalledAdmission {
  InstalledBinary binary = InstalledBinary::kNone;
  // One error entry each, in order: why it was refused, or that its record
  // could not be saved.
  std::vector<Error> errors;
};

class ReleaseGate {
 public:
  // `build_floor`: the lowest version any release may have (the build's
  // KORVEX_VERSION_FLOOR), empty for none. The references outlive the gate.
  ReleaseGate(backend::BackendClient& client, const backend::ReleaseVerifier& verifier, std::string build_floor,
              std::stop_token stop)
      : client_(client), verifier_(verifier), build_floor_(std::move(build_floor)), stop_(std::move(stop)) {}

  // Whether the pass checks signed statements at all (publisher keys built in).
  [[nodiscard]] bool signed_releases() const { return !verifier_.trust().signing_keys.empty(); }

  // Before anything of the release is fetched. With keys: the target must
  // be a valid version, at least the build's floor and, unless
  // "version.json" asks for it (one warning entry), at least the host's
  // floor. Without keys nothing is refused here.
  [[nodiscard]] Status AdmitTarget(const agent::AgentRelease& release, const UpdaterState& state) const;

  // With keys: the release's statement, accepted by the verifier, and the
  // metadata's configuration the one it names, if it names one; none
  // without keys. Before anything of the release runs.
  [[nodiscard]] Result<std::optional<release::Statement>> AdmitStatement(const agent::AgentRelease& release) const;

  // The binary, staged and verified against the admitted statement, and
  // its own -version the target's (agent::FetchBinary).
  [[nodiscard]] agent::FetchedBinary FetchBinary(const agent::AgentRelease& release,
                                                 std::optional<release::Statement> statement) const;

  // Whether the binary under the release's Filename may run, judged on the
  // state file's record of what the updater put in place; aims `agent` at
  // those bytes (AgentCommandLine::Expect). A host with no record yet (set
  // up before the record was kept) trusts the file once: when the build
  // pins a publisher, only when it passes the pin; otherwise with one
  // warning entry. A binary trusted so is recorded in `state` (and saved).
  [[nodiscard]] InstalledAdmission AdmitInstalled(agent::AgentCommandLine& agent, const agent::AgentRelease& release,
                                                  UpdaterState& state) const;

 private:
  backend::BackendClient& client_;
  const backend::ReleaseVerifier& verifier_;
  std::string build_floor_;
  std::stop_token stop_;
};

// The state file's record of the binary under one release's Filename, as
// the steps that put bytes in place keep it. The references outlive it.
class BinaryRecord {
 public:
  BinaryRecord(UpdaterState& state, const agent::AgentRelease& release) : state_(state), release_(release) {}

  // Before verified bytes (staged at `staged_path`) are renamed onto the
  // Filename: records their SHA-256 beside the installed one's, so that
  // either is the updater's own after a crash between the two. The error:
  // the state file's save.
  [[nodiscard]] Status Pending(const std::string& staged_path);
  // Records the bytes `agent` now runs (its expected ones) as the installed
  // agent, and saves the file when that changed.
  [[nodiscard]] Status Installed(const agent::AgentCommandLine& agent);

 private:
  UpdaterState& state_;
  const agent::AgentRelease& release_;
};

}  // namespace korvex::updater
