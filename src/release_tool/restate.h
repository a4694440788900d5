// Signing a published release's statement again with a change (a new
// expiry, a new stage), once it is certain that this key signed what is
// there and that a host would take it with the metadata that names it.
// What refresh and rollout share.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "release/statement.h"
#include "release_tool/tree.h"

namespace korvex::release_tool {

struct Restated {
  std::string statement_path;    // the statement signed anew
  release::Statement statement;  // what it now says
};

// The statement beside the binary `named` names must be signed by the
// key at `key_path` and describe that release as a host would check it
// (component, version, file, and a configuration it names). It is then
// rewritten as release::Restate makes it with `change` and signed, and the
// pair written as WriteSignedStatement does. The metadata, the binary and
// its digest are not touched. Errors are one line each; on any, the tree
// is as it was.
[[nodiscard]] Result<Restated> RestateRelease(const std::string& key_path, const std::string& tree_dir,
                                              const TreeRelease& named,
                                              const std::function<void(release::Statement&)>& change);

}  // namespace korvex::release_tool
