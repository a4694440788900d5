#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "base/path.h"
#include "install/install_guard.h"

namespace korvex::install {
namespace {

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("cannot read who may write " + path + ": " + std::strerror(errno));
  }
  return st;
}

Status CheckOwner(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(path + " can be written by its owner, user " + std::to_string(st.st_uid));
  }
  return {};
}

// "/a/b/c" -> "/a/b", "/a" -> "/", "/" -> "".
std::string Parent(const std::string& path) {
  if (path == "/" || path.empty()) return {};
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the path leads, links resolved; for a path that does not exist yet,
// where its deepest existing directory leads, the rest appended.
std::string Resolved(const std::string& path) {
  std::string rest;
  for (std::string at = path; !at.empty(); at = Parent(at)) {
    char buffer[PATH_MAX];
    if (::realpath(at.c_str(), buffer) != nullptr) return PosixJoin({buffer, rest});
    rest = PosixJoin({at.substr(at.find_last_of('/') + 1), rest});
  }
  return path;
}

}  // namespace

Status CheckWritableOnlyBySystem(const std::string& path) {
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  if (auto owner = CheckOwner(path, *st); !owner) return owner;
  if (st->st_mode & S_IWOTH) return Fail(path + " can be written by everyone");
  if (st->st_mode & S_IWGRP) return Fail(path + " can be written by its group, group " + std::to_string(st->st_gid));
  return {};
}

Status CheckAncestorGuarded(const std::string& path) {
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  if (auto owner = CheckOwner(path, *st); !owner) return owner;
  // The sticky bit lets others add entries but never remove or rename one
  // they do not own (/tmp).
  if (st->st_mode & S_ISVTX) return {};
  if (st->st_mode & S_IWOTH) return Fail(path + " can be written by everyone");
  if (st->st_mode & S_IWGRP) return Fail(path + " can be written by its group, group " + std::to_string(st->st_gid));
  return {};
}

Status CheckAncestorsGuarded(const std::string& path) {
  std::string absolute = path;
  if (!PosixIsAbsolute(absolute)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(std::string("cannot read the working directory: ") + std::strerror(errno));
    }
    absolute = PosixJoin({cwd, absolute});
  }
  absolute = PosixClean(absolute);
  // Along the path as written, a link in it can be swapped by whoever may
  // write the link's directory; along where it leads, the target's.
  std::set<std::string> seen;
  for (const std::string& start : {absolute, Resolved(absolute)}) {
    for (std::string at = Parent(start); !at.empty(); at = Parent(at)) {
      if (!seen.insert(at).second) continue;
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0 && errno == ENOENT) continue;
      if (auto guarded = CheckAncestorGuarded(at); !guarded) return guarded;
    }
  }
  return {};
}

Result<GuardedProgram> GuardedProgram::Hold(const std::string& dir, const std::string& program) {
  if (auto guarded = CheckGuarded(dir, program); !guarded) return Fail(guarded.error());
  return GuardedProgram(NativeFile());
}

}  // namespace korvex::install
