// A release's binary fetched and checked while the installed agent still
// runs: a failed download costs no outage and needs no rollback.
#pragma once

#include "agent/release.h"
#include "backend/client.h"
#include "backend/release_verifier.h"
#include "base/error.h"
#include "base/staged_file.h"

namespace korvex::agent {

// Downloads the release's binary beside the installed one
// (backend::FetchVerifiedBinary) and checks it: what the verifier checks,
// then its own "-version", which must be the promised version. Nothing
// installed changes: the binary keeps its staging name until the update
// commits it, and dropping it removes it.
[[nodiscard]] Result<StagedFile> FetchBinary(backend::BackendClient& client, const backend::ReleaseVerifier& verifier,
                                             const AgentRelease& release);

}  // namespace korvex::agent
