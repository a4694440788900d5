#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/path.h"
#include "install/install_guard.h"
#include "install/install_guard_walk.h"

namespace korvex::install {
namespace {

Status CheckOwner(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(path + " can be written by its owner, user " + std::to_string(st.st_uid));
  }
  return {};
}

Status CheckWritableOnlyBySystem(const std::string& path, const struct stat& st) {
  if (auto owner = CheckOwner(path, st); !owner) return owner;
  if (st.st_mode & S_IWOTH) return Fail(path + " can be written by everyone");
  if (st.st_mode & S_IWGRP) return Fail(path + " can be written by its group, group " + std::to_string(st.st_gid));
  return {};
}

Status CheckAncestorGuarded(const std::string& path, const struct stat& st) {
  if (auto owner = CheckOwner(path, st); !owner) return owner;
  // The sticky bit lets others add entries but never remove or rename one
  // they do not own (/tmp).
  if (st.st_mode & S_ISVTX) return {};
  if (st.st_mode & S_IWOTH) return Fail(path + " can be written by everyone");
  if (st.st_mode & S_IWGRP) return Fail(path + " can be written by its group, group " + std::to_string(st.st_gid));
  return {};
}

Result<struct stat> StatOf(const std::string& path, std::intptr_t handle) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0) {
    return Fail("cannot read who may write " + path + ": " + std::strerror(errno));
  }
  return st;
}

// "/a//b/" -> {"a", "b"}; "." and ".." kept, for the system resolves them
// where it stands.
std::vector<std::string> NamesOf(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t slash = text.find('/', at);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > at) names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

Status CheckWritableOnlyBySystem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("cannot read who may write " + path + ": " + std::strerror(errno));
  }
  return CheckWritableOnlyBySystem(path, st);
}

namespace walk {

Result<Place> Locate(const std::string& path) {
  std::string absolute = path;
  if (!PosixIsAbsolute(absolute)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(std::string("cannot read the working directory: ") + std::strerror(errno));
    }
    absolute = PosixJoin({cwd, absolute});
  }
  return Place{"/", NamesOf(PosixClean(absolute))};
}

std::string Below(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

Result<Entry> Open(const std::string& path, std::intptr_t parent, const std::string& name, Role /*role*/) {
  // A descriptor of the entry itself: O_NOFOLLOW with O_PATH opens a link
  // rather than refusing it.
  constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  const int fd = parent < 0 ? ::open(path.c_str(), kFlags) : ::openat(static_cast<int>(parent), name.c_str(), kFlags);
  if (fd < 0) {
    if (errno == ENOENT) return Entry{.missing = true};
    return Fail("cannot read who may write " + path + ": " + std::strerror(errno));
  }
  Entry entry{.handle = NativeFile(fd)};
  auto st = StatOf(path, fd);
  if (!st) return Fail(st.error());
  entry.link = S_ISLNK(st->st_mode);
  return entry;
}

Status Judge(const std::string& path, std::intptr_t handle, Role role) {
  auto st = StatOf(path, handle);
  if (!st) return Fail(st.error());
  return role == Role::kAncestor ? CheckAncestorGuarded(path, *st) : CheckWritableOnlyBySystem(path, *st);
}

Status JudgeLink(const std::string& path, std::intptr_t handle) {
  // A link's own mode means nothing: only its owner, and whoever may
  // write its directory (judged on the way here), can replace it.
  auto st = StatOf(path, handle);
  if (!st) return Fail(st.error());
  if (st->st_uid != 0 && st->st_uid != ::geteuid()) {
    return Fail(path + " is a link owned by user " + std::to_string(st->st_uid));
  }
  return {};
}

Result<std::optional<Place>> Target(const std::string& path, std::intptr_t handle) {
  char buffer[PATH_MAX];
  // The empty name reads the link the descriptor stands for.
  const ssize_t length = ::readlinkat(static_cast<int>(handle), "", buffer, sizeof buffer);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    return Fail("cannot tell where the link " + path + " leads: " + std::strerror(length < 0 ? errno : ENAMETOOLONG));
  }
  const std::string text(buffer, static_cast<std::size_t>(length));
  return std::optional<Place>(Place{PosixIsAbsolute(text) ? "/" : "", NamesOf(text)});
}

}  // namespace walk
}  // namespace korvex::install
