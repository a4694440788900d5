// The tree of plain files that Publish writes and a static web server
// serves as the whole backend, as the other commands read it back:
//
//   api/v1/infrastructure/internal/korvex-service/download   the metadata
//   releases/korvex-service/VERSION/NAME                     the binary
//   releases/korvex-service/VERSION/NAME.sha256              its digest
//   releases/korvex-service/VERSION/NAME.release.json        the release statement
//   releases/korvex-service/VERSION/NAME.release.json.sig    signature over the statement
//   releases/korvex-service/VERSION/NAME.metadata.json       the metadata that named it
//
// The last is the tree's one record of what it published: the metadata
// document as Publish wrote it for that version, so that halt can serve it
// again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/metadata.h"
#include "base/error.h"

namespace korvex::release_tool {

// The metadata document's place in the tree, as the updater asks for it
// below its configured address.
inline constexpr char kMetadataPath[] = "api/v1/infrastructure/internal/korvex-service/download";
// The folder of all versions' folders.
inline constexpr char kReleasesPath[] = "releases/korvex-service";
// After the binary's path: the copy of the metadata that named the version.
inline constexpr std::string_view kKeptMetadataSuffix = ".metadata.json";

// The document Publish writes is a few hundred bytes.
inline constexpr std::size_t kMaxMetadataBytes = 4 * 1024 * 1024;

// TREE/releases/korvex-service/VERSION/FILE.
[[nodiscard]] std::string ReleaseFilePath(const std::string& tree_dir, const std::string& version,
                                          const std::string& file);

struct TreeRelease {
  std::string path;   // the document read
  std::string bytes;  // as it is on the disk
  backend::ComponentMetadata metadata;
};

// The metadata document at `path`, when it names one of this tree's
// releases: a version and file name a host would accept, and an address
// ending in their place below the releases folder. Errors name the path.
[[nodiscard]] Result<TreeRelease> ReadTreeRelease(const std::string& path);

// The metadata document of the version: the one served when it names the
// version, else the copy kept beside the version's binary. None when the
// tree keeps neither (a version published before the copies were kept).
[[nodiscard]] Result<std::optional<TreeRelease>> FindVersionRelease(const std::string& tree_dir,
                                                                    const std::string& version);

}  // namespace korvex::release_tool
