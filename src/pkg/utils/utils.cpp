#include "pkg/utils/utils.h"

#include "base/path.h"
#include "pkg/registry/registry.h"

namespace korvex::utils {

Result<InstallLocation> GetInstallPath() {
  auto dir = registry::GetKorvexString("InstallPath", registry::kKeyWow64_32Key);
  if (!dir) return Fail(dir.error());
  InstallLocation location;
  location.exe_path = JoinPath({*dir, kUpdaterExeName});
  location.dir = std::move(*dir);
  return location;
}

}  // namespace korvex::utils
