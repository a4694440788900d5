#include "agent/kept_release.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/install_dir.h"
#include "install/staging_dir.h"
#include "log/logger.h"

namespace korvex::agent {
namespace {

// The digest text is at most backend::kDigestFileLimit; the rest is small.
constexpr std::size_t kRecordLimit = 2 * backend::kDigestFileLimit;

std::string RecordName(const AgentRelease& release) {
  return release.metadata().filename + std::string(kKeptRecordSuffix);
}

std::string EncodeRecord(const KeptRelease& kept) {
  const backend::Admission& admission = kept.admission;
  const json::Value value = {{"url", admission.url},
                             {"version", kept.version},
                             {"size", admission.written.size},
                             {"sha256", crypto::LowerHex(admission.written.digest)},
                             {"digest_text", admission.digest_text}};
  return value.dump();
}

Result<crypto::Sha256Digest> DecodeSha256(std::string_view hex) {
  crypto::Sha256Digest digest{};
  if (hex.size() != digest.size() * 2) return Fail("KeptRelease.sha256 is not 64 hexadecimal digits");
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return Fail("KeptRelease.sha256 is not 64 hexadecimal digits");
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

// Every member is required: a record that lacks one describes no release.
Result<KeptRelease> DecodeRecord(std::string_view bytes) {
  auto value = json::DecodeWholeValue(bytes);
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail(json::CannotReadAs(*value, "KeptRelease"));
  KeptRelease kept;
  std::string sha256;
  const std::pair<const char*, std::string*> strings[] = {{"url", &kept.admission.url},
                                                          {"version", &kept.version},
                                                          {"sha256", &sha256},
                                                          {"digest_text", &kept.admission.digest_text}};
  for (const auto& [name, field] : strings) {
    const json::Value* member = json::FindMember(*value, name);
    if (member == nullptr || !member->is_string()) return Fail(std::string("KeptRelease.") + name + " is missing");
    *field = member->get<std::string>();
  }
  const json::Value* size = json::FindMember(*value, "size");
  if (size == nullptr || !size->is_number_unsigned()) return Fail("KeptRelease.size is not a byte count");
  kept.admission.written.size = size->get<std::uint64_t>();
  auto digest = DecodeSha256(sha256);
  if (!digest) return Fail(digest.error());
  kept.admission.written.digest = *digest;
  return kept;
}

// A link in the kept folder's place would lead reads, writes and removals
// elsewhere.
std::string NotOwn(const std::string& dir) { return dir + " is a link, not the updater's own folder"; }

// Removes every entry of the kept folder but those named in `keep`. What
// cannot be removed now is tried again at the next look.
void RemoveAllBut(const std::string& dir, std::initializer_list<std::string_view> keep) {
  auto entries = ListDirectory(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    bool kept = false;
    for (std::string_view name : keep) kept = kept || entry.name == name;
    if (kept) continue;
    Ignore(install::RemoveTree(JoinPath({dir, entry.name})), "tried again at the next look");
  }
}

}  // namespace

std::string KeptBinaryPath(const AgentRelease& release) {
  return JoinPath({install::KeptDirOf(release.dir()), release.metadata().filename});
}

Status KeepAhead(const AgentRelease& release, StagedFile binary, const backend::Admission& admission) {
  const std::string dir = install::KeptDirOf(release.dir());
  const std::string& name = release.metadata().filename;
  const std::string kept = KeptBinaryPath(release);
  if (auto made = MakeDirectories(dir); !made) {
    return Fail(Error::Wrap("error keeping the release downloaded ahead", made.error()));
  }
  if (!install::IsPlainDirectory(dir)) return Fail("error keeping the release downloaded ahead: " + NotOwn(dir));
  // The earlier record goes first: no record ever lies beside bytes it was
  // not written for.
  Ignore(RemoveFile(JoinPath({dir, RecordName(release)})), "there may be none");
  if (binary.staging() == kept) {
    RemoveAllBut(dir, {name});
  } else {
    RemoveAllBut(dir, {});
  }
  if (auto moved = binary.KeepAt(kept); !moved) {
    return Fail(Error::Wrap("error keeping the release downloaded ahead", moved.error()));
  }
  const KeptRelease record{.version = release.version(), .admission = admission};
  if (auto written = install::WriteInstallFile(dir, RecordName(release), EncodeRecord(record)); !written) {
    RemoveAllBut(dir, {});
    return Fail(Error::Wrap("error keeping the release downloaded ahead", written.error()));
  }
  return {};
}

std::optional<KeptRelease> FindKept(const AgentRelease& release) {
  const std::string dir = install::KeptDirOf(release.dir());
  const std::string& name = release.metadata().filename;
  const std::string& url = release.metadata().download_url_v2;
  if (!install::IsPlainDirectory(dir)) {
    if (auto seen = StatPath(dir); seen && seen->exists) LogWarning(NotOwn(dir) + ": nothing in it is used");
    return std::nullopt;
  }
  auto entries = ListDirectory(dir);
  if (!entries) return std::nullopt;
  std::optional<KeptRelease> found;
  bool binary_seen = false;
  bool record_seen = false;
  for (const DirEntry& entry : *entries) {
    binary_seen = binary_seen || entry.name == name;
    if (!entry.name.ends_with(kKeptRecordSuffix)) continue;
    record_seen = record_seen || entry.name == RecordName(release);
    const std::string path = JoinPath({dir, entry.name});
    auto bytes = ReadWholeFile(path, kRecordLimit);
    auto record = bytes ? DecodeRecord(*bytes) : Result<KeptRelease>(Fail(bytes.error()));
    if (!record) {
      LogWarning(Error::Wrap("the release downloaded ahead is removed: its record " + path + " cannot be read",
                             record.error())
                     .message());
      continue;
    }
    if (entry.name == RecordName(release) && record->version == release.version() &&
        record->admission.url == url) {
      found = std::move(*record);
      continue;
    }
    LogInfo("Removing the release downloaded ahead, version " + Quote(record->version) + " from " +
            record->admission.url + ": this pass fetches version " + Quote(release.version()) + " from " + url);
  }
  if (binary_seen && !record_seen) {
    LogWarning("the release downloaded ahead is removed: " + KeptBinaryPath(release) + " has no record");
  }
  if (found) {
    RemoveAllBut(dir, {name, RecordName(release)});
  } else {
    RemoveAllBut(dir, {});
  }
  return found;
}

void DropKept(const AgentRelease& release, const Error& why) {
  LogWarning(Error::Wrap("the release downloaded ahead is refused and removed", why).message());
  RemoveAllBut(install::KeptDirOf(release.dir()), {});
}

void ForgetKept(const AgentRelease& release) {
  Ignore(RemoveFile(JoinPath({install::KeptDirOf(release.dir()), RecordName(release)})),
         "a record left without its binary is removed at the next look, with a warning");
}

void DropKeptForOthers(const AgentRelease& release) {
  // The record of the one for `release`, if any, stays for a later fetch.
  [[maybe_unused]] const std::optional<KeptRelease> kept = FindKept(release);
}

}  // namespace korvex::agent
