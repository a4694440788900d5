// File operations on UTF-8 paths and direct system calls (wide-char calls on
// Windows). No stdio buffering: a log entry is on disk when Write returns and
// nothing is lost when the process ends at once. On Windows every file is
// opened with all sharing modes, deletion included, so that another process
// writing the same log does not keep this one from moving it aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_handle.h"

namespace korvex {

struct FileStat {
  bool exists = false;
  bool directory = false;
  std::int64_t size = 0;
};

// Follows links. A missing path is not an error: exists is false.
[[nodiscard]] Result<FileStat> StatPath(const std::string& path);
// Creates one directory; an existing directory counts as made (platform file).
// On Windows it gets a protected access list: SYSTEM and Administrators full
// control, Users read and execute.
[[nodiscard]] Status MakeDirectory(const std::string& path);
// Creates the directory and any missing parents.
[[nodiscard]] Status MakeDirectories(const std::string& path);
// Moves the file, replacing an existing target.
[[nodiscard]] Status RenameReplacing(const std::string& from, const std::string& to);
// Deletes a file; a missing one is an error carrying number 2.
[[nodiscard]] Status RemoveFile(const std::string& path);

// Lets the file be run as a program: on POSIX, execute permission wherever
// it may be read; on Windows, where no such bit exists, nothing.
[[nodiscard]] Status MakeExecutable(const std::string& path);

// Lets every account read the file, which the updater's files are made
// without: on POSIX the mode's read bits; on Windows read access for
// Everyone beside SYSTEM's and Administrators' full control, nothing else.
[[nodiscard]] Status LetEveryAccountRead(const std::string& path);

struct DirEntry {
  std::string name;
  bool regular = false;
};
[[nodiscard]] Result<std::vector<DirEntry>> ListDirectory(const std::string& path);

// The directory part and the last element ("" and the path when there is
// no separator). Windows paths separate at "/" and "\".
[[nodiscard]] std::pair<std::string, std::string> SplitPath(const std::string& path);

// The whole file. Fails when it holds more than `limit` bytes, so a file
// that cannot be what the caller expects never fills memory.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path,
                                                std::size_t limit = static_cast<std::size_t>(-1));

// The native handle as an integer: a descriptor, or a Windows HANDLE.
struct NativeFileTraits {
  static std::intptr_t Invalid() { return -1; }
  static void Close(std::intptr_t handle);  // platform file
};
using NativeFile = UniqueHandle<std::intptr_t, NativeFileTraits>;

// Which file a handle or a path reaches: its number on its volume (inode,
// file index), so that a file moved aside or replaced under its name is told
// apart. Comparable only for files of one volume, such as those of one
// directory: asking a Windows volume for its serial costs milliseconds under
// Wine, too much for every log entry.
struct FileId {
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileIdAndSize {
  FileId id;
  std::int64_t size = 0;
};

// The file at the path now (links followed); nullopt when there is none.
[[nodiscard]] Result<std::optional<FileIdAndSize>> IdentifyPath(const std::string& path);

class File {
 public:
  enum class Mode {
    kAppend,  // created when missing, never emptied; every write goes to the end
    kCreate,  // created, or emptied when it exists; written at the end
    kRead,
    // Read and write, created when missing, never emptied, never through a
    // link: a file held for its lock (TryLock) alone.
    kLock,
  };

  // kAppend, kCreate and kLock give the file to the updater alone: on POSIX
  // mode 0600 when made; on Windows SYSTEM and Administrators full control
  // and nobody else, for kAppend and kCreate also a file that was there
  // (file_security_windows.h).
  [[nodiscard]] static Result<File> Open(const std::string& path, Mode mode);

  // Writes all the bytes.
  [[nodiscard]] Status Write(std::string_view bytes);
  // Up to size bytes; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> Read(char* buffer, std::size_t size);
  // Up to size bytes from the offset, the same way; 0 at or past the end.
  // For reading a file out of order (kRead handles): where Read goes on
  // from afterwards is not defined.
  [[nodiscard]] Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size);
  // Waits until what was written is on the disk, not only in the cache.
  [[nodiscard]] Status Sync();
  // Asks the system to start writing the range to the disk now, without
  // waiting for it, so that a later Sync has less left to wait for. A hint:
  // where the system has no such call it does nothing.
  void StartWriteback(std::uint64_t offset, std::uint64_t length);
  void Close() { handle_.reset(); }

  // The file this handle writes, and its size as it is now, also when
  // another process appended or the file was moved since it was opened.
  [[nodiscard]] Result<FileIdAndSize> Identify() const;
  // Waits for this handle's exclusive lock on the file. Only others that
  // lock wait for it; plain reads and writes pass (POSIX: flock on the
  // whole file; Windows: one byte far past any end, where no write reaches).
  // Held until Unlock or Close, released by the system if the process dies.
  // kAppend, kCreate and kLock handles only.
  [[nodiscard]] Status Lock();
  // The same lock without the wait: true when this handle now holds it,
  // false when another holds it.
  [[nodiscard]] Result<bool> TryLock();
  void Unlock();

 private:
  File(NativeFile handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}

  NativeFile handle_;
  std::string path_;
};

}  // namespace korvex
