#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>

#include "base/file_io.h"
#include "base/file_security_windows.h"
#include "base/handles_windows.h"
#include "base/unicode_windows.h"

namespace korvex {
namespace {

std::unexpected<Error> LastError(std::string_view op, const std::string& path) {
  return Fail(Error::Wrap(std::string(op) + " " + path, Error::System(GetLastError())));
}

HANDLE Native(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

struct FindTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { FindClose(h); }
};
using UniqueFind = UniqueHandle<HANDLE, FindTraits>;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void NativeFileTraits::Close(std::intptr_t handle) { CloseHandle(Native(handle)); }

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return {"", path};
  return {pos == 0 ? path.substr(0, 1) : path.substr(0, pos), path.substr(pos + 1)};
}

Result<FileStat> StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileStat{};
    SetLastError(code);
    return LastError("stat", path);
  }
  const auto size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileStat{true, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, static_cast<std::int64_t>(size)};
}

Status MakeDirectory(const std::string& path) {
  // The updater makes directories only in its install directory, where what
  // it runs as LocalSystem must not be replaceable by users: SYSTEM and
  // Administrators full control, Users read and execute, nothing inherited.
  PSECURITY_DESCRIPTOR guarded = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &guarded, nullptr)) {
    return LastError("mkdir", path);
  }
  SECURITY_ATTRIBUTES attributes{.nLength = sizeof attributes, .lpSecurityDescriptor = guarded, .bInheritHandle = FALSE};
  const BOOL made = CreateDirectoryW(Widen(path).c_str(), &attributes);
  const DWORD made_code = GetLastError();
  LocalFree(guarded);
  SetLastError(made_code);
  if (made) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (Result<FileStat> st = StatPath(path); st && st->directory) return {};
  }
  SetLastError(code);
  return LastError("mkdir", path);
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(Error::Wrap("rename " + from + " " + to, Error::System(GetLastError())));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return LastError("remove", path);
  return {};
}

Status MakeExecutable(const std::string&) { return {}; }

Status LetEveryAccountRead(const std::string& path) {
  if (Status set = SetFileAccess(path, FileAccess::kReadableByAll); !set) {
    return Fail(Error::Wrap("cannot let every account read " + path, set.error()));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  WIN32_FIND_DATAW data{};
  UniqueFind find(FindFirstFileW(Widen(path + "\\*").c_str(), &data));
  if (!find) return LastError("open", path);
  std::vector<DirEntry> entries;
  do {
    const std::string name = Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0});
  } while (FindNextFileW(find.get(), &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastError("readdir", path);
  return entries;
}

Result<File> File::Open(const std::string& path, Mode mode) {
  DWORD access = 0;
  DWORD disposition = 0;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    // Append-only access: the system puts every write at the current end,
    // also when another process appends to the same file. Reading access
    // only because byte-range locks want it.
    case Mode::kAppend:
      access = FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case Mode::kCreate: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
    case Mode::kRead: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    // The link itself, never what it points to. Its lock is what excludes:
    // a scanner reading it must not look like another holder.
    case Mode::kLock:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  // What the updater writes is its own and the system's: no user reads it,
  // nor holds it open against a rename (file_security_windows.h).
  SECURITY_ATTRIBUTES attributes{.nLength = sizeof attributes, .lpSecurityDescriptor = nullptr, .bInheritHandle = FALSE};
  if (mode != Mode::kRead) {
    Result<PSECURITY_DESCRIPTOR> descriptor = FileSecurity(FileAccess::kPrivate);
    if (!descriptor) return Fail(Error::Wrap("open " + path, descriptor.error()));
    attributes.lpSecurityDescriptor = *descriptor;
  }
  HANDLE h = CreateFileW(Widen(path).c_str(), access, kShareAll, &attributes, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  File file(NativeFile(reinterpret_cast<std::intptr_t>(h)), path);
  // An existing file keeps the list it was made with, which an earlier
  // version left open to users.
  if ((mode == Mode::kAppend || mode == Mode::kCreate) && existed) {
    // New bytes must not go where users may read them; a log written on
    // beats none.
    Status guarded = SetFileAccess(path, FileAccess::kPrivate);
    if (!guarded && mode == Mode::kCreate) return Fail(guarded.error());
    Ignore(guarded, "the log is written on, and its next file is made private");
  }
  return file;
}

namespace {

// The file index from FileInternalInformation: GetFileInformationByHandle
// gives it too, but asks the volume for its serial as well, which costs
// milliseconds under Wine.
Result<FileIdAndSize> IdOf(HANDLE h, const std::string& path) {
  constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER index{};
  const NTSTATUS status = NtQueryInformationFile(h, &io, &index, sizeof index, kFileInternalInformation);
  if (status < 0) return Fail(Error::Wrap("stat " + path, Error::System(RtlNtStatusToDosError(status))));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return LastError("stat", path);
  return FileIdAndSize{FileId{static_cast<std::uint64_t>(index.QuadPart)}, static_cast<std::int64_t>(size.QuadPart)};
}

// The locked byte: far past the end of any file, so that no write meets it.
OVERLAPPED LockedByte() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;  // 2^62
  return at;
}

}  // namespace

Result<std::optional<FileIdAndSize>> IdentifyPath(const std::string& path) {
  // Attributes only, every sharing mode: never in the way of a writer or a rename.
  const HANDLE raw = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    SetLastError(code);
    return LastError("open", path);
  }
  UniqueHandleW h(raw);
  return IdOf(h.get(), path);
}

Result<FileIdAndSize> File::Identify() const { return IdOf(Native(handle_.get()), path_); }

Status File::Lock() {
  OVERLAPPED at = LockedByte();
  if (!LockFileEx(Native(handle_.get()), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return LastError("lock", path_);
  return {};
}

Result<bool> File::TryLock() {
  OVERLAPPED at = LockedByte();
  if (LockFileEx(Native(handle_.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  SetLastError(code);
  return LastError("lock", path_);
}

void File::Unlock() {
  OVERLAPPED at = LockedByte();
  (void)UnlockFileEx(Native(handle_.get()), 0, 1, 0, &at);
}

Status File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // Offset all ones: at the end of the file as it is now, so that a file this
    // process created does not overwrite what another process appended.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    if (!WriteFile(Native(handle_.get()), bytes.data(), chunk, &written, &at_end)) {
      return LastError("write", path_);
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  DWORD read = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(Native(handle_.get()), buffer, chunk, &read, nullptr)) return LastError("read", path_);
  return static_cast<std::size_t>(read);
}

Result<std::size_t> File::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
  DWORD read = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(Native(handle_.get()), buffer, chunk, &read, &at)) {
    // A synchronous handle reports a read at or past the end as an error.
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return LastError("read", path_);
  }
  return static_cast<std::size_t>(read);
}

// Windows has no call that starts a range's writeback without waiting.
void File::StartWriteback(std::uint64_t, std::uint64_t) {}

Status File::Sync() {
  if (!FlushFileBuffers(Native(handle_.get()))) return LastError("sync", path_);
  return {};
}

}  // namespace korvex
