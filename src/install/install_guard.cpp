#include "install/install_guard.h"

#include <vector>

#include "base/file_io.h"
#include "base/path.h"

namespace korvex::install {
namespace {

bool Exists(const std::string& path) {
  auto stat = StatPath(path);
  return !stat || stat->exists;  // a path that cannot be looked at is checked, and fails there
}

}  // namespace

Status CheckGuarded(const std::string& dir, const std::string& program) {
  // Both as cleaned paths: a trailing separator of the stored InstallPath
  // must not make the directory look like something between it and the
  // program.
  const std::string home = JoinPath({dir});
  const std::string file = JoinPath({program});
  const bool present = Exists(file);
  // The program's own ancestors hold the directory's; from the program they
  // also follow a link that leads it elsewhere.
  if (auto above = CheckAncestorsGuarded(present ? file : home); !above) return above;
  if (!Exists(home)) return {};
  // The directories from the program's up to the install directory itself.
  std::vector<std::string> dirs;
  for (std::string at = SplitPath(file).first; !at.empty() && at.size() > home.size(); at = SplitPath(at).first) {
    dirs.push_back(at);
  }
  dirs.push_back(home);
  for (const std::string& each : dirs) {
    if (!Exists(each)) return {};  // the program cannot be there either
    if (auto guarded = CheckWritableOnlyBySystem(each); !guarded) return guarded;
  }
  if (!present) return {};
  return CheckWritableOnlyBySystem(file);
}

Status CheckGuardedDirectory(const std::string& dir) {
  auto stat = StatPath(dir);
  if (!stat) return Fail(stat.error());
  if (!stat->exists) return Fail(dir + " does not exist");
  if (auto above = CheckAncestorsGuarded(dir); !above) return above;
  return CheckWritableOnlyBySystem(dir);
}

}  // namespace korvex::install
