/*
 * Checks the running executable and its directory before the install directory and returns the
 * first failure; an executable path that cannot be found is one too.
 */
#include "updater/own_home.h"

#include "base/file_io.h"
#include "base/self.h"
#include "install/install_guard.h"

namespace korvex::updater {

Status CheckOwnHome(const std::string& dir) {
  auto self = ExecutablePath();
  if (!self) return Fail(Error::Wrap("cannot tell where the updater runs from", self.error()));
  if (auto guarded = install::CheckGuarded(SplitPath(*self).first, *self); !guarded) return guarded;
  return install::CheckGuardedDirectory(dir);
}

}  // namespace korvex::updater
