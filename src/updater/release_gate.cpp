#include "updater/release_gate.h"

#include <utility>

#include "release/version.h"
#include "backend/download.h"
#include "backend/metadata.h"
#include "base/file_io.h"
#include "base/strings.h"
#include "crypto/file_digest.h"
#include "crypto/publisher_pin.h"
#include "log/logger.h"

namespace korvex::updater {
namespace {

bool Below(const std::string& version, const std::string& floor) {
  const auto parsed_floor = release::Version::Parse(floor);
  return parsed_floor.valid() && release::Version::Parse(version) < parsed_floor;
}

}  // namespace

Status ReleaseGate::AdmitTarget(const agent::AgentRelease& release, const UpdaterState& state) const {
  if (!signed_releases()) return {};
  const std::string& version = release.version();
  // A text that is no version is never below a floor: it is refused instead.
  if (!release::Version::Parse(version).valid()) {
    return Fail("korvex-service version " + Quote(version) + " is refused: a signed release names a version");
  }
  if (Below(version, build_floor_)) {
    return Fail("korvex-service version " + version + " is refused: it is older than version " + build_floor_ +
                ", the lowest version this build installs");
  }
  if (!state.BelowFloor(version)) return {};
  if (release.overridden()) {
    LogWarning("version.json asks for korvex-service version " + version + ", below the version floor " +
               state.floor() + ": installing it as the override says");
    return {};
  }
  return Fail("korvex-service version " + version + " is refused: it is older than version " + state.floor() +
              ", the version floor of this host's signed releases");
}

Result<std::optional<release::Statement>> ReleaseGate::AdmitStatement(const agent::AgentRelease& release) const {
  const backend::ComponentMetadata& metadata = release.metadata();
  const backend::OfferedRelease offered{.version = release.version(), .file = metadata.filename};
  auto statement = backend::FetchStatement(client_, verifier_, metadata.download_url_v2, offered);
  if (!statement || !*statement) return statement;
  if (auto config = backend::CheckConfiguration(**statement, metadata.config_name,
                                                backend::EncodeAgentConfig(metadata.config));
      !config) {
    return Fail(config.error());
  }
  return statement;
}

agent::FetchedBinary ReleaseGate::FetchBinary(const agent::AgentRelease& release,
                                              std::optional<release::Statement> statement) const {
  return agent::FetchBinary(client_, verifier_, release, std::move(statement), stop_);
}

InstalledBinary ReleaseGate::AdmitInstalled(agent::AgentCommandLine& agent, const agent::AgentRelease& release,
                                            UpdaterState& state) const {
  const std::string& path = release.exec_path();
  const std::string& filename = release.metadata().filename;
  auto digest = crypto::DigestFile(path);
  if (!digest) {
    agent.Expect(std::nullopt);
    if (IsMissingFile(digest.error())) return InstalledBinary::kNone;
    LogError(Error::Wrap("error reading " + path, digest.error()).message());
    return InstalledBinary::kRefused;
  }
  const std::string actual = crypto::LowerHex(digest->digest);
  if (const auto& record = state.installed()) {
    if (!EqualsIgnoringCase(record->file, filename)) {
      agent.Expect(std::nullopt);
      LogError("korvex-service's binary " + path + " is not the one the updater installed (" + record->file +
               "): it is not run");
      return InstalledBinary::kRefused;
    }
    // A crash between the record of a verified binary and its rename
    // leaves either.
    if (record->Holds(actual)) {
      agent.Expect(actual);
      RecordInstalledBinary(agent, filename, release.dir(), state);
      return InstalledBinary::kAdmitted;
    }
    agent.Expect(std::nullopt);
    LogError(agent::ChangedBinaryError(path, actual, record->sha256).message());
    return InstalledBinary::kRefused;
  }
  // No record: a host from before the record. Trusted once, by the pin
  // where the build has one.
  if (const std::string& root = verifier_.trust().publisher_root; !root.empty()) {
    if (auto pinned = crypto::VerifyPublisher(path, root); !pinned) {
      agent.Expect(std::nullopt);
      LogError(Error::Wrap("korvex-service's binary " + path + " is not run: the updater has no record of it",
                           pinned.error())
                   .message());
      return InstalledBinary::kRefused;
    }
  } else {
    LogWarning("the updater has no record of korvex-service's binary " + path + ": trusting it as found, once");
  }
  agent.Expect(actual);
  RecordInstalledBinary(agent, filename, release.dir(), state);
  return InstalledBinary::kAdmitted;
}

void RecordPendingBinary(const std::string& staged_path, const std::string& filename, const std::string& dir,
                         UpdaterState& state) {
  auto digest = crypto::DigestFile(staged_path);
  if (!digest) return;  // the commit reads it again and fails the same way
  InstalledAgent record = state.installed().value_or(InstalledAgent{.file = filename});
  if (!EqualsIgnoringCase(record.file, filename) || record.sha256.empty()) {
    // Nothing of ours was there: the new binary is all that is known.
    record = InstalledAgent{.file = filename, .sha256 = crypto::LowerHex(digest->digest)};
  }
  record.pending_sha256 = crypto::LowerHex(digest->digest);
  state.RecordInstalled(std::move(record));
  if (auto saved = state.Save(dir); !saved) {
    LogError(Error::Wrap("error saving the record of the installed binary", saved.error()).message());
  }
}

void RecordInstalledBinary(const agent::AgentCommandLine& agent, const std::string& filename,
                           const std::string& dir, UpdaterState& state) {
  if (!agent.expected()) return;
  const InstalledAgent now{.file = filename, .sha256 = *agent.expected()};
  if (state.installed() == now) return;
  state.RecordInstalled(now);
  if (auto saved = state.Save(dir); !saved) {
    LogError(Error::Wrap("error saving the record of the installed binary", saved.error()).message());
  }
}

}  // namespace korvex::updater
