#include "release_tool/tree.h"

#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/install_dir.h"
#include "release/version.h"

namespace korvex::release_tool {

std::string ReleaseFilePath(const std::string& tree_dir, const std::string& version, const std::string& file) {
  return JoinPath({tree_dir, kReleasesPath, version, file});
}

Result<TreeRelease> ReadTreeRelease(const std::string& path) {
  auto text = ReadWholeFile(path, kMaxMetadataBytes);
  if (!text) return Fail(Error::Wrap("the metadata document " + path + " cannot be read", text.error()));
  auto metadata = backend::DecodeComponentMetadata(*text);
  if (!metadata) return Fail(Error::Wrap("the metadata document " + path + " does not decode", metadata.error()));
  const auto refuse = [&](const std::string& why) { return Fail("the metadata document " + path + " " + why); };
  if (!release::Version::Parse(metadata->version).valid()) {
    return refuse("names the version " + Quote(metadata->version) + ", not a semantic version");
  }
  if (auto names = install::CheckAgentFileNames(metadata->filename, metadata->config_name); !names) {
    return Fail(Error::Wrap("the metadata document " + path + " names what hosts refuse", names.error()));
  }
  const std::string place = "/" + std::string(kReleasesPath) + "/" + metadata->version + "/" + metadata->filename;
  if (!metadata->download_url_v2.ends_with(place)) {
    return refuse("names the binary " + Quote(metadata->download_url_v2) + ", not one of this tree");
  }
  return TreeRelease{.path = path, .bytes = std::move(*text), .metadata = std::move(*metadata)};
}

Result<std::optional<TreeRelease>> FindVersionRelease(const std::string& tree_dir, const std::string& version) {
  const std::string served_path = JoinPath({tree_dir, kMetadataPath});
  auto served = StatPath(served_path);
  if (!served) return Fail(Error::Wrap("cannot look at " + served_path, served.error()));
  if (served->exists) {
    auto release = ReadTreeRelease(served_path);
    if (!release) return Fail(release.error());
    if (release->metadata.version == version) return std::optional(std::move(*release));
  }
  const std::string dir = JoinPath({tree_dir, kReleasesPath, version});
  auto stat = StatPath(dir);
  if (!stat) return Fail(Error::Wrap("cannot look at " + dir, stat.error()));
  if (!stat->exists) return std::optional<TreeRelease>();
  auto entries = ListDirectory(dir);
  if (!entries) return Fail(Error::Wrap("cannot list " + dir, entries.error()));
  for (const auto& entry : *entries) {
    if (!entry.regular || !entry.name.ends_with(kKeptMetadataSuffix)) continue;
    auto release = ReadTreeRelease(JoinPath({dir, entry.name}));
    if (!release) return Fail(release.error());
    if (release->metadata.version != version ||
        release->metadata.filename + std::string(kKeptMetadataSuffix) != entry.name) {
      return Fail("the metadata document " + release->path + " names " + release->metadata.version + " " +
                  release->metadata.filename + ", not the release beside it");
    }
    return std::optional(std::move(*release));
  }
  return std::optional<TreeRelease>();
}

}  // namespace korvex::release_tool
