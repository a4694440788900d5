#include "release_tool/refresh.h"

#include "base/path.h"
#include "release_tool/restate.h"
#include "release_tool/tree.h"

namespace korvex::release_tool {

Result<Refreshed> Refresh(const RefreshRequest& request) {
  auto served = ReadTreeRelease(JoinPath({request.tree_dir, kMetadataPath}));
  if (!served) return Fail(served.error());
  auto restated = RestateRelease(request.key_path, request.tree_dir, *served,
                                 [&](release::Statement& statement) { statement.expires = request.expires; });
  if (!restated) return Fail(restated.error());
  return Refreshed{.statement_path = restated->statement_path, .version = served->metadata.version};
}

}  // namespace korvex::release_tool
