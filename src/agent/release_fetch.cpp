#include "agent/release_fetch.h"

#include <string>

#include "release/version.h"
#include "agent/version_probe.h"
#include "backend/download.h"
#include "base/strings.h"

namespace korvex::agent {

FetchedBinary FetchBinary(backend::BackendClient& client, const backend::ReleaseVerifier& verifier,
                          const AgentRelease& release, std::optional<release::Statement> statement,
                          const std::stop_token& stop) {
  // AgentRelease::Make refused an empty name, which would make the install
  // directory itself the target.
  FetchedBinary fetched{.binary = backend::FetchVerifiedBinary(client, verifier, release.metadata().download_url_v2,
                                                               std::move(statement), release.exec_path(),
                                                               release.StagingDir())};
  if (!fetched.binary) return fetched;
  // A mislabelled release would be installed again on every pass, or never
  // replaced: it is refused before the running agent is touched.
  auto reported = ProbeInstalledVersion(fetched.binary->staging(), kVersionProbeLimit, stop);
  if (!reported) fetched.failures.push_back(reported.error());
  if (reported.value_or("").empty()) {
    fetched.binary = Fail("the downloaded korvex-service reports no version");
    return fetched;
  }
  // A target that is no version ("latest", a build label) cannot be matched:
  // any version the release reports will do.
  const auto target = release::Version::Parse(release.version());
  if (target.valid() && release::Version::Parse(*reported) != target) {
    fetched.binary = Fail("the downloaded korvex-service reports version " + Quote(*reported) + ", not " +
                          Quote(release.version()));
  }
  return fetched;
}

}  // namespace korvex::agent
