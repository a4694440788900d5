// Changing the stage of a published release: its statement signed again
// with a new "rollout", or without one, which lets every host take the
// release at once. The binary, its digest and the metadata are not touched.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "release/statement.h"
#include "release_tool/restate.h"

namespace korvex::release_tool {

struct RolloutRequest {
  std::string key_path;  // the publisher's private key (PEM)
  std::string tree_dir;  // a tree that Publish wrote
  std::string version;   // a version published in it
  // The new stage; none: the stage is over (the member goes).
  std::optional<release::Rollout> rollout;
  // The statement's new "expires", for a statement that has one: signing it
  // anew vouches for it anew, as a refresh does.
  std::chrono::sys_seconds renewed_expiry;
  // Sets "expires" to renewed_expiry even in a statement without one.
  bool add_expiry = false;
};

// The version's metadata document (tree.h's FindVersionRelease) and its
// statement, checked and signed again as RestateRelease does. Errors are
// one line each.
[[nodiscard]] Result<Restated> ChangeRollout(const RolloutRequest& request);

}  // namespace korvex::release_tool
