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

Status SaveRecord(const UpdaterState& state, const std::string& dir) {
  if (auto saved = state.Save(dir); !saved) {
    return Fail(Error::Wrap("error saving the record of the installed binary", saved.error()));
  }
  return {};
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

InstalledAdmission ReleaseGate::AdmitInstalled(agent::AgentCommandLine& agent, const agent::AgentRelease& release,
                                               UpdaterState& state) const {
  const std::string& path = release.exec_path();
  const std::string& filename = release.metadata().filename;
  const auto refused = [&agent](Error why) {
    agent.Expect(std::nullopt);
    return InstalledAdmission{.binary = InstalledBinary::kRefused, .errors = {std::move(why)}};
  };
  const auto admitted = [&](const std::string& digest) {
    agent.Expect(digest);
    InstalledAdmission admission{.binary = InstalledBinary::kAdmitted};
    if (auto saved = BinaryRecord(state, release).Installed(agent); !saved) {
      admission.errors.push_back(saved.error());
    }
    return admission;
  };
  auto digest = crypto::DigestFile(path);
  if (!digest) {
    if (IsMissingFile(digest.error())) {
      agent.Expect(std::nullopt);
      return InstalledAdmission{};
    }
    return refused(Error::Wrap("error reading " + path, digest.error()));
  }
  const std::string actual = crypto::LowerHex(digest->digest);
  if (const auto& record = state.installed()) {
    if (!EqualsIgnoringCase(record->file, filename)) {
      return refused(Error("korvex-service's binary " + path + " is not the one the updater installed (" +
                           record->file + "): it is not run"));
    }
    // A crash between the record of a verified binary and its rename
    // leaves either.
    if (record->Holds(actual)) return admitted(actual);
    return refused(agent::ChangedBinaryError(path, actual, record->sha256));
  }
  // No record: a host from before the record. Trusted once, by the pin
  // where the build has one.
  if (const std::string& root = verifier_.trust().publisher_root; !root.empty()) {
    if (auto pinned = crypto::VerifyPublisher(path, root); !pinned) {
      return refused(
          Error::Wrap("korvex-service's binary " + path + " is not run: the updater has no record of it", pinned.error()));
    }
  } else {
    LogWarning("the updater has no record of korvex-service's binary " + path + ": trusting it as found, once");
  }
  return admitted(actual);
}

Status BinaryRecord::Pending(const std::string& staged_path) {
  auto digest = crypto::DigestFile(staged_path);
  if (!digest) return {};  // the commit reads it again and fails the same way
  const std::string& filename = release_.metadata().filename;
  InstalledAgent record = state_.installed().value_or(InstalledAgent{.file = filename});
  if (!EqualsIgnoringCase(record.file, filename) || record.sha256.empty()) {
    // Nothing of ours was there: the new binary is all that is known.
    record = InstalledAgent{.file = filename, .sha256 = crypto::LowerHex(digest->digest)};
  }
  record.pending_sha256 = crypto::LowerHex(digest->digest);
  state_.RecordInstalled(std::move(record));
  return SaveRecord(state_, release_.dir());
}

Status BinaryRecord::Installed(const agent::AgentCommandLine& agent) {
  if (!agent.expected()) return {};
  const InstalledAgent now{.file = release_.metadata().filename, .sha256 = *agent.expected()};
  if (state_.installed() == now) return {};
  state_.RecordInstalled(now);
  return SaveRecord(state_, release_.dir());
}

}  // namespace korvex::updater
