// Whether what the updater runs, and the updater itself, can be replaced by
// anyone but the system's own accounts: a file a user could swap would run
// as LocalSystem at the next pass.
#pragma once

#include <string>

#include "base/error.h"
#include "base/file_io.h"

namespace korvex::install {

// Nothing when only the system's own accounts can write to the path or
// replace it: on Windows SYSTEM, Administrators and TrustedInstaller (the
// owner and every ACE that grants a right to write, add, delete or change
// the access list; an allowing ACE of a type the check does not know
// refuses the path); on POSIX root and the updater's own user (the owner,
// and no write right for the group or others). Else an error naming the
// path and the account: "PATH can be written by ACCOUNT". A missing path is
// an error.
[[nodiscard]] Status CheckWritableOnlyBySystem(const std::string& path);

// Nothing when no one but the system's own accounts can take away or swap
// what the directory holds, though others may add to it: on Windows no one
// else owns it, deletes in it (FILE_DELETE_CHILD), deletes or renames it
// (DELETE) or changes its access list or owner (WRITE_DAC, WRITE_OWNER),
// generic rights mapped; adding files and folders is allowed, as Users
// may at every volume's root. On POSIX root or the updater's own user owns
// it and neither group nor others may write it unless its sticky bit is
// set. A missing path is an error.
[[nodiscard]] Status CheckAncestorGuarded(const std::string& path);

// CheckAncestorGuarded of every existing directory above the path up to its
// volume's (or the file system's) root, both along the path as written and,
// where links or junctions lead elsewhere, along where it leads. Missing
// ones are skipped: the updater makes them itself.
[[nodiscard]] Status CheckAncestorsGuarded(const std::string& path);

// The install directory and the file in it that is about to be run: every
// ancestor as CheckAncestorsGuarded, then the directory (and any directory
// between it and the program) and the program as CheckWritableOnlyBySystem,
// each when it exists. A missing directory passes when its ancestors do: the
// pass makes it guarded, and what runs from it is checked again right
// before it runs, by which time it exists.
[[nodiscard]] Status CheckGuarded(const std::string& dir, const std::string& program);

// A directory the updater keeps its own files in: it must exist, every
// ancestor passes CheckAncestorsGuarded and the directory itself
// CheckWritableOnlyBySystem.
[[nodiscard]] Status CheckGuardedDirectory(const std::string& dir);

// A program checked by CheckGuarded and, on Windows, held open without
// write or delete sharing until this is dropped: from the check to the
// end of its run no one can write, replace or rename the file. On POSIX
// nothing is held; the guard already leaves that right to root and the
// updater's own user alone. A missing program is not held and passes (its
// start fails on its own).
class GuardedProgram {
 public:
  [[nodiscard]] static Result<GuardedProgram> Hold(const std::string& dir, const std::string& program);

 private:
  explicit GuardedProgram(NativeFile file) : file_(std::move(file)) {}
  NativeFile file_;
};

}  // namespace korvex::install
