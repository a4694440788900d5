// Whether what the updater runs, and the updater itself, can be replaced by
// anyone but the system's own accounts: a file a user could swap would run
// as LocalSystem at the next pass.
#pragma once

#include <string>
#include <vector>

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
// an error. Judges what the path reaches, links followed, and nothing above.
[[nodiscard]] Status CheckWritableOnlyBySystem(const std::string& path);

// What the guard opened on its way down a path it passed, each directory
// and the program, held until this is dropped. On Windows none of them can
// be renamed, replaced or deleted meanwhile (each is open without delete
// sharing, the program without write sharing either), so the path resolved
// again, as by the start of a program, reaches what was checked; what the
// directories hold can still be renamed. On POSIX the descriptors hold
// nothing back, and need not: only root and the updater's user may change
// what passed.
class GuardedPath {
 public:
  GuardedPath() = default;
  // Holds what `other` held as well.
  void Add(GuardedPath other);

 private:
  friend class PathWalk;
  std::vector<NativeFile> held_;
};

// The install directory and the file in it that is about to be run, walked
// from the volume's (POSIX: the file system's) root down, each component
// opened as itself and judged by its own security:
// - every directory above the install directory: no one but the system's
//   accounts can take away or swap what it holds, though others may add to it (on Windows no one else owns it,
//   deletes in it, deletes or renames it or changes its access list or
//   owner; on POSIX root or the updater's user owns it and neither group
//   nor others may write it unless its sticky bit is set);
// - the install directory, any directory between it and the program, and
//   the program as CheckWritableOnlyBySystem;
// - a link, junction or mount point anywhere on the way only when the
//   system's accounts own it and (Windows) its access list lets no one
//   else change it: "PATH is a link owned by ACCOUNT". The walk then goes on
//   from where it leads, the way as written staying held.
// A missing component passes when everything above it does: the pass makes
// it guarded, and what runs from it is checked again right before it runs,
// by which time it exists.
[[nodiscard]] Result<GuardedPath> HoldGuarded(const std::string& dir, const std::string& program);

// HoldGuarded, dropped at once.
[[nodiscard]] Status CheckGuarded(const std::string& dir, const std::string& program);

// A directory the updater keeps its own files in: it must exist ("DIR does
// not exist"); walked as HoldGuarded walks the install directory.
[[nodiscard]] Result<GuardedPath> HoldGuardedDirectory(const std::string& dir);
[[nodiscard]] Status CheckGuardedDirectory(const std::string& dir);

// A program checked by HoldGuarded and held with its way so until this is
// dropped: from the check to the end of its run no one can write, replace
// or rename the file or a directory on its way (Windows). A missing program
// is not held and passes (its start fails on its own).
class GuardedProgram {
 public:
  [[nodiscard]] static Result<GuardedProgram> Hold(const std::string& dir, const std::string& program);

 private:
  explicit GuardedProgram(GuardedPath path) : path_(std::move(path)) {}
  GuardedPath path_;
};

}  // namespace korvex::install
