#include "release_tool/halt.h"

#include <optional>

#include "base/file_io.h"
#include "base/path.h"
#include "base/staged_file.h"
#include "release/version.h"
#include "release_tool/tree.h"

namespace korvex::release_tool {

Result<Halted> Halt(const std::string& tree_dir) {
  const std::string metadata_path = JoinPath({tree_dir, kMetadataPath});
  auto served = ReadTreeRelease(metadata_path);
  if (!served) return Fail(served.error());
  const release::Version current = release::Version::Parse(served->metadata.version);

  const std::string releases = JoinPath({tree_dir, kReleasesPath});
  auto entries = ListDirectory(releases);
  if (!entries) return Fail(Error::Wrap("cannot list " + releases, entries.error()));
  std::optional<release::Version> below;
  for (const auto& entry : *entries) {
    const release::Version version = release::Version::Parse(entry.name);
    if (entry.regular || !version.valid() || version >= current) continue;
    // Equal versions (1.0.0+a, 1.0.0+b): the later text, so that the choice
    // does not hang on the listing's order.
    if (!below || version > *below || (version == *below && entry.name > below->text())) below = version;
  }
  if (!below) {
    return Fail("no version below " + served->metadata.version + " is published in " + tree_dir +
                " to go back to");
  }
  auto previous = FindVersionRelease(tree_dir, below->text());
  if (!previous) return Fail(previous.error());
  if (!*previous) {
    return Fail("version " + below->text() + " keeps no copy of its metadata document (it was published before "
                "they were kept): publish it again to go back to it");
  }

  auto staged = StagedFile::Create(metadata_path);
  if (!staged) return Fail(Error::Wrap("cannot write " + metadata_path, staged.error()));
  if (auto written = staged->Write((*previous)->bytes); !written) {
    return Fail(Error::Wrap("cannot write " + metadata_path, written.error()));
  }
  if (auto committed = staged->Commit(); !committed) {
    return Fail(Error::Wrap("cannot write " + metadata_path, committed.error()));
  }
  return Halted{.metadata_path = metadata_path, .version = below->text(), .halted = served->metadata.version};
}

}  // namespace korvex::release_tool
