// The access lists of the files the updater writes. Users run nothing of the
// updater's or the agent's but the updater's own executable, so its files
// are theirs neither to read nor to hold open: a user's handle without
// delete sharing would keep an update from replacing them.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace korvex {

enum class FileAccess {
  kPrivate,        // SYSTEM and Administrators full control, nobody else
  kReadableByAll,  // the same, and every account may read it
};

// The lists in SDDL: protected, so nothing the directory hands down is
// added. A file's list moves with it when it is renamed.
inline constexpr wchar_t kPrivateFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr wchar_t kReadableByAllFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";

// The descriptor for new files, built once for the process and kept.
[[nodiscard]] Result<PSECURITY_DESCRIPTOR> FileSecurity(FileAccess access);

// Gives the existing file at the path the list: a file made before, whose
// list creation cannot set any more.
[[nodiscard]] Status SetFileAccess(const std::string& path, FileAccess access);

}  // namespace korvex
