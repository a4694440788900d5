#include "pkg/utils/utils.h"

#include "base/path.h"
#include "base/text.h"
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

Status CheckInsideInstallDir(std::string_view field, std::string_view name) {
  if (name.empty()) return {};
  bool inside = name.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos && name[0] != '/' &&
                name[0] != '\\';
  if (inside) {
    const std::string cleaned = WindowsClean(name);
    inside = cleaned != ".." && !cleaned.starts_with("..\\");
  }
  if (!inside) return Fail(std::string(field) + " " + Quote(name) + " would lie outside the install directory");
  return {};
}

}  // namespace korvex::utils
