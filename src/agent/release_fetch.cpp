#include "agent/release_fetch.h"

#include <string>
#include <utility>

#include "agent/kept_release.h"
#include "agent/version_probe.h"
#include "backend/download.h"
#include "base/strings.h"
#include "log/logger.h"
#include "release/version.h"

namespace korvex::agent {
namespace {

// A mislabelled release would be installed again on every pass, or never
// replaced: it is refused before the running agent is touched. The probe's
// own failure, when it had one, goes to `failures`.
Status CheckReportedVersion(const std::string& staged, const AgentRelease& release, const std::stop_token& stop,
                            std::vector<Error>& failures) {
  auto reported = ProbeInstalledVersion(staged, kVersionProbeLimit, stop);
  if (!reported) failures.push_back(reported.error());
  if (reported.value_or("").empty()) return Fail("the downloaded korvex-service reports no version");
  // A target that is no version ("latest", a build label) cannot be matched:
  // any version the release reports will do.
  const auto target = release::Version::Parse(release.version());
  if (target.valid() && release::Version::Parse(*reported) != target) {
    return Fail("the downloaded korvex-service reports version " + Quote(*reported) + ", not " +
                Quote(release.version()));
  }
  return {};
}

// The kept release judged as a download is, and taken out of the kept
// folder; none when there is none or it was refused (and removed).
std::optional<FetchedBinary> UseKept(const backend::ReleaseVerifier& verifier, const AgentRelease& release,
                                     const std::optional<release::Statement>& statement,
                                     const std::stop_token& stop) {
  const std::optional<KeptRelease> kept = FindKept(release);
  if (!kept) return std::nullopt;
  const std::string path = KeptBinaryPath(release);
  LogInfo("Using the release downloaded ahead: " + path);
  auto verified = backend::VerifyStoredBinary(verifier, kept->admission, statement, path, release.exec_path());
  if (!verified) {
    DropKept(release, verified.error());
    return std::nullopt;
  }
  std::vector<Error> failures;
  if (auto checked = CheckReportedVersion(path, release, stop, failures); !checked) {
    // A stop is no verdict on the release: it stays for the next pass.
    if (!failures.empty() && failures.front().IsCancelled()) {
      Ignore(verified->file.KeepAt(path), "it is where it lies");
      return FetchedBinary{.failures = std::move(failures), .binary = Fail(checked.error())};
    }
    DropKept(release, failures.empty() ? checked.error() : Error::Wrap(checked.error().message(), failures.front()));
    return std::nullopt;
  }
  ForgetKept(release);
  return FetchedBinary{.failures = std::move(failures),
                       .binary = std::move(verified->file),
                       .admission = std::move(verified->admission)};
}

}  // namespace

FetchedBinary FetchBinary(backend::BackendClient& client, const backend::ReleaseVerifier& verifier,
                          const AgentRelease& release, std::optional<release::Statement> statement,
                          const std::stop_token& stop) {
  if (std::optional<FetchedBinary> kept = UseKept(verifier, release, statement, stop)) return std::move(*kept);
  // AgentRelease::Make refused an empty name, which would make the install
  // directory itself the target.
  auto verified = backend::FetchVerifiedBinary(client, verifier, release.metadata().download_url_v2,
                                               std::move(statement), release.exec_path(), release.StagingDir());
  if (!verified) return {.binary = Fail(verified.error())};
  FetchedBinary fetched{.binary = std::move(verified->file), .admission = std::move(verified->admission)};
  if (auto checked = CheckReportedVersion(fetched.binary->staging(), release, stop, fetched.failures); !checked) {
    fetched.binary = Fail(checked.error());
  }
  return fetched;
}

}  // namespace korvex::agent
