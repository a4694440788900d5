#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/file_io.h"
#include "base/fd_posix.h"

namespace korvex {
namespace {

// The text, with the Windows number of the system error where callers test
// for one.
Error SystemError(int error, std::string text) {
  switch (error) {
    case ENOENT: return Error::System(kErrorFileNotFound, std::move(text));
    case EACCES:
    case EPERM: return Error::System(kErrorAccessDenied, std::move(text));
    default: return Error(std::move(text));
  }
}

// The system's words for errno after the operation on the path.
std::unexpected<Error> Errno(std::string_view op, const std::string& path) {
  const int error = errno;
  return Fail(SystemError(error, std::string(op) + " " + path + ": " + std::strerror(error)));
}

// Closes the directory stream on every way out of ListDirectory, early error returns included.
struct DirTraits {
  static DIR* Invalid() { return nullptr; }
  static void Close(DIR* d) { ::closedir(d); }
};
using UniqueDir = UniqueHandle<DIR*, DirTraits>;

}  // namespace

void NativeFileTraits::Close(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t pos = path.rfind('/');
  if (pos == std::string::npos) return {"", path};
  // "/a" splits into "/" and "a", keeping the root as its parent; "a/b/" splits into "a/b" and an
  // empty name.
  return {pos == 0 ? "/" : path.substr(0, pos), path.substr(pos + 1)};
}

Result<FileStat> StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent on the path is not a directory, so nothing can exist at the path and
    // it counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return FileStat{};
    return Errno("stat", path);
  }
  return FileStat{true, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

Status MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  const int saved = errno;
  if (saved == EEXIST) {
    // EEXIST is also given for a plain file, so only a directory, or a link to one, counts as
    // made.
    if (Result<FileStat> st = StatPath(path); st && st->directory) return {};
  }
  // StatPath may have overwritten errno; the error must report why mkdir failed.
  errno = saved;
  return Errno("mkdir", path);
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Errno("remove", path);
  return {};
}

Status MakeExecutable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Errno("stat", path);
  // Each read bit lies two places above the execute bit of the same class: mode 0640 has 0440
  // readable, shifted to 0110, which gives 0750.
  const mode_t readable = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  if (::chmod(path.c_str(), info.st_mode | (readable >> 2)) != 0) return Errno("chmod", path);
  return {};
}

Status LetEveryAccountRead(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || ::chmod(path.c_str(), info.st_mode | S_IRUSR | S_IRGRP | S_IROTH) != 0) {
    const int error = errno;
    return Fail(Error::Wrap("cannot let every account read " + path, SystemError(error, std::strerror(error))));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return Errno("open", path);
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Errno("readdir", path);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Looked up relative to the open directory and following links, so a link to a regular file
    // counts as regular. An entry that cannot be examined is still listed, as not regular.
    const bool regular = ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    entries.push_back(DirEntry{name, regular});
  }
  return entries;
}

namespace {

FileIdAndSize IdOf(const struct stat& st) {
  return FileIdAndSize{FileId{static_cast<std::uint64_t>(st.st_ino)}, static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

Result<std::optional<FileIdAndSize>> IdentifyPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Errno("stat", path);
  }
  return IdOf(st);
}

Result<FileIdAndSize> File::Identify() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return Errno("stat", path_);
  return IdOf(st);
}

Status File::Lock() {
  // The lock may be a long wait, and a signal that cuts it short is no failure.
  while (::flock(static_cast<int>(handle_.get()), LOCK_EX) != 0) {
    if (errno != EINTR) return Errno("lock", path_);
  }
  return {};
}

Result<bool> File::TryLock() {
  while (::flock(static_cast<int>(handle_.get()), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Errno("lock", path_);
  }
  return true;
}

void File::Unlock() { (void)::flock(static_cast<int>(handle_.get()), LOCK_UN); }

Result<File> File::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kAppend: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case Mode::kCreate: flags |= O_WRONLY | O_APPEND | O_CREAT | O_TRUNC; break;
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kLock: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
  }
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return Errno("open", path);
  return File(NativeFile(fd.release()), path);
}

Status File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_);
    }
    // One call may take fewer bytes than asked: if 6 of 10 are written, the last 4 go round again.
    // After an error, the bytes already written stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(static_cast<int>(handle_.get()), buffer, size);
    // A short read is returned as it is, so callers must loop until 0, as ReadWholeFile does.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Errno("read", path_);
  }
}

Result<std::size_t> File::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  while (true) {
    const ssize_t n = ::pread(static_cast<int>(handle_.get()), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Errno("read", path_);
  }
}

// Where the call exists it starts data pages only and its result is dropped, so durability still
// depends on Sync.
void File::StartWriteback(std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(static_cast<int>(handle_.get()), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Status File::Sync() {
  if (::fsync(static_cast<int>(handle_.get())) != 0) return Errno("sync", path_);
  return {};
}

}  // namespace korvex
