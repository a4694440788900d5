// A release's binary fetched and checked while the installed agent still
// runs: a failed download costs no outage and needs no rollback.
#pragma once

#include <optional>
#include <stop_token>
#include <vector>

#include "agent/release.h"
#include "backend/client.h"
#include "backend/download.h"
#include "backend/release_verifier.h"
#include "base/error.h"
#include "base/staged_file.h"
#include "release/statement.h"

namespace korvex::agent {

// What FetchBinary hands back for the pass to log: the failure of the
// staged binary's "-version", when it had one, comes before the refusal.
struct [[nodiscard]] FetchedBinary {
  std::vector<Error> failures;
  Result<StagedFile> binary;
  // What the binary was admitted with, for KeepAhead; set with the binary.
  backend::Admission admission;
};

// Downloads the release's binary into the staging folder
// (backend::FetchVerifiedBinary) and checks it: what the verifier checks
// (with keys, against `statement`, already accepted for this version and
// file name), then its own "-version", which must be the promised version.
// Nothing installed changes: the binary keeps its staging name until the
// update commits it, and dropping it removes it. `stop`: the pass's, under
// which the "-version" runs (the transfer is under the client's).
//
// A release kept ahead for the same address and version (KeepAhead) is
// used instead, with no request: it is read back from the disk and judged
// by the same checks (backend::VerifyStoredBinary, then its "-version"),
// and taken out of the kept folder: the binary handed back commits as a
// downloaded one does, and a KeepAhead keeps it again. One that fails a
// check is removed (one warning entry) and the binary downloaded as usual;
// one stopped in its "-version" stays kept. Another release kept is removed
// (kept_release.h, FindKept).
FetchedBinary FetchBinary(backend::BackendClient& client, const backend::ReleaseVerifier& verifier,
                          const AgentRelease& release, std::optional<release::Statement> statement,
                          const std::stop_token& stop = {});

}  // namespace korvex::agent
