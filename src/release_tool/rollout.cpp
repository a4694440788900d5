#include "release_tool/rollout.h"

#include "base/strings.h"
#include "release/version.h"
#include "release_tool/tree.h"

namespace korvex::release_tool {

Result<Restated> ChangeRollout(const RolloutRequest& request) {
  // The version names a folder: nothing but a version may climb out of it.
  if (!release::Version::Parse(request.version).valid()) {
    return Fail("the version " + Quote(request.version) + " is not a semantic version such as 1.4.2");
  }
  if (request.rollout &&
      (request.rollout->hours.count() < 0 || request.rollout->hours.count() > release::kMaxRolloutHours)) {
    return Fail("a rollout lasts from 0 to " + std::to_string(release::kMaxRolloutHours) + " hours, not " +
                std::to_string(request.rollout->hours.count()));
  }
  auto found = FindVersionRelease(request.tree_dir, request.version);
  if (!found) return Fail(found.error());
  if (!*found) {
    return Fail("version " + request.version + " is not published in " + request.tree_dir +
                " (or was published before each version kept its metadata document: publish it again)");
  }
  auto restated = RestateRelease(request.key_path, request.tree_dir, **found, [&](release::Statement& statement) {
    statement.rollout = request.rollout;
    if (statement.expires || request.add_expiry) statement.expires = request.renewed_expiry;
  });
  if (!restated) return Fail(restated.error());
  return restated;
}

}  // namespace korvex::release_tool
