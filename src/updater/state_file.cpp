#include "updater/state_file.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "release/version.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "install/install_dir.h"

namespace korvex::updater {
namespace {

std::int64_t Seconds(UpdaterState::Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The "installed_agent" member: both names present and the digest one the
// updater could have written, or no record at all.
Result<std::optional<InstalledAgent>> DecodeInstalled(const json::Value& state) {
  auto member = json::ObjectMember(state, "installed_agent", "field UpdaterState.installed_agent, an object");
  if (!member) return Fail(member.error());
  if (*member == nullptr) return std::optional<InstalledAgent>();
  InstalledAgent agent;
  if (auto read = json::ReadStringFields(**member, "UpdaterState.installed_agent", agent,
                                         {{"file", &InstalledAgent::file},
                                          {"sha256", &InstalledAgent::sha256},
                                          {"pending_sha256", &InstalledAgent::pending_sha256}});
      !read) {
    return Fail(read.error());
  }
  const auto hex = [](const std::string& text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  if (agent.file.empty() || !hex(agent.sha256) || (!agent.pending_sha256.empty() && !hex(agent.pending_sha256))) {
    return Fail("UpdaterState.installed_agent needs a file and its SHA-256");
  }
  return std::optional<InstalledAgent>(std::move(agent));
}

}  // namespace

Result<UpdaterState> UpdaterState::Decode(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  auto object = json::ObjectOf(*value, "UpdaterState");
  if (!object) return Fail(object.error());
  UpdaterState versions;
  if (*object == nullptr) return versions;
  if (auto read =
          json::ReadStringFields(**object, "UpdaterState", versions,
                                 {{"version_floor", &UpdaterState::floor_},
                                  {"rollout_secret", &UpdaterState::rollout_secret_}});
      !read) {
    return Fail(read.error());
  }
  if (auto installed = DecodeInstalled(**object); !installed) {
    return Fail(installed.error());
  } else {
    versions.installed_ = std::move(*installed);
  }
  auto failed = json::ObjectMember(**object, "failed_versions", "field UpdaterState.failed_versions, an object");
  if (!failed) return Fail(failed.error());
  if (*failed == nullptr) return versions;
  for (const auto& [version, at] : (*failed)->items()) {
    if (!at.is_number_integer()) {
      return Fail("JSON " + std::string(json::KindName(at)) + " cannot be read as the time version " + version +
                  " failed, a number");
    }
    versions.failed_at_[version] = at.get<std::int64_t>();
  }
  return versions;
}

Result<UpdaterState> UpdaterState::Load(const std::string& dir) {
  const std::string path = JoinPath({dir, kStateFileName});
  auto bytes = ReadWholeFile(path, 1024 * 1024);
  if (!bytes) {
    if (IsMissingFile(bytes.error())) return UpdaterState();
    return Fail(Error::Wrap("reading " + path, bytes.error()));
  }
  auto decoded = Decode(*bytes);
  if (!decoded) return Fail(Error::Wrap("reading " + path, decoded.error()));
  return decoded;
}

namespace {

// Versions that differ in their build part alone are one release to the
// comparison, and so to the quarantine; texts that are no versions only
// match themselves.
bool SameVersion(const std::string& a, const std::string& b) {
  const auto va = release::Version::Parse(a), vb = release::Version::Parse(b);
  if (va.valid() && vb.valid()) return va == vb;
  return a == b;
}

}  // namespace

bool UpdaterState::Skips(const std::string& version, Clock::time_point now) const {
  const std::int64_t skip = std::chrono::duration_cast<std::chrono::seconds>(kFailedVersionSkip).count();
  return std::ranges::any_of(failed_at_, [&](const auto& entry) {
    if (!SameVersion(entry.first, version)) return false;
    const std::int64_t age = Seconds(now) - entry.second;
    // A clock set back a little makes an age below zero: still recent.
    return age > -skip && age < skip;
  });
}

void UpdaterState::Record(const std::string& version, Clock::time_point now) {
  std::erase_if(failed_at_, [&](const auto& entry) { return entry.first != version && !Skips(entry.first, now); });
  failed_at_[version] = Seconds(now);
}

bool UpdaterState::BelowFloor(const std::string& version) const {
  const auto v = release::Version::Parse(version), floor = release::Version::Parse(floor_);
  return v.valid() && floor.valid() && v < floor;
}

void UpdaterState::RaiseFloor(const std::string& version) {
  const auto v = release::Version::Parse(version), floor = release::Version::Parse(floor_);
  if (!v.valid()) return;
  if (floor.valid() && v <= floor) return;
  floor_ = version;
}

std::string UpdaterState::Encode() const {
  json::Value failed = json::Value::object();
  for (const auto& [version, at] : failed_at_) failed[version] = at;
  json::Value state{{"failed_versions", failed}};
  if (!floor_.empty()) state["version_floor"] = floor_;
  if (!rollout_secret_.empty()) state["rollout_secret"] = rollout_secret_;
  if (installed_) {
    state["installed_agent"] = {{"file", installed_->file}, {"sha256", installed_->sha256}};
    if (!installed_->pending_sha256.empty()) state["installed_agent"]["pending_sha256"] = installed_->pending_sha256;
  }
  return state.dump();
}

Status UpdaterState::Save(const std::string& dir) const {
  return install::WriteInstallFile(dir, kStateFileName, Encode());
}

}  // namespace korvex::updater
