#include "updater/own_home.h"

#include "base/file_io.h"
#include "base/self.h"

namespace korvex::updater {

Result<install::GuardedPath> HoldOwnHome(const std::string& dir) {
  auto self = ExecutablePath();
  if (!self) return Fail(Error::Wrap("cannot tell where the updater runs from", self.error()));
  auto held = install::HoldGuarded(SplitPath(*self).first, *self);
  if (!held) return Fail(held.error());
  auto home = install::HoldGuardedDirectory(dir);
  if (!home) return Fail(home.error());
  held->Add(std::move(*home));
  return held;
}

Status CheckOwnHome(const std::string& dir) {
  auto held = HoldOwnHome(dir);
  if (!held) return Fail(held.error());
  return {};
}

}  // namespace korvex::updater
