// Renewing the signed freshness of the release a tree serves: the release
// statement of the version the tree's metadata document names is signed
// again with a new "expires", every other member kept. Meant for a
// scheduled job, so that hosts keep taking the release while the publisher
// keeps vouching for it, and stop (the pass's outcome "stale") when it
// stops.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace korvex::release_tool {

struct RefreshRequest {
  std::string key_path;  // the publisher's private key (PEM)
  std::string tree_dir;  // a tree that Publish wrote
  std::chrono::sys_seconds expires;
};

struct Refreshed {
  std::string statement_path;  // the statement signed anew
  std::string version;         // the release it belongs to
};

// Reads the metadata document, which must name a release of this tree
// (releases/korvex-service/VERSION/NAME below the base address), and that
// release's statement, which must be signed by this key and describe the
// metadata's release as a host would check it (component, version, file,
// and a configuration it names). Then writes the statement with the new
// expiry and its signature (signed_statement.h). The metadata, the binary
// and its digest are not touched. A statement signed by another key (say,
// before a key's rotation) is refused: publishing the same binary again
// signs it with the new key. Errors are one line each.
[[nodiscard]] Result<Refreshed> Refresh(const RefreshRequest& request);

}  // namespace korvex::release_tool
