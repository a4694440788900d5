// The Windows half of the install guard, open to its tests: the rule
// itself, applied to an owner and an access list.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace korvex::install {

// What no one but the system's accounts may hold on the install directory
// and on what runs from it: write or add, delete it or what it holds, take
// over its access.
inline constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// What no one else may hold on a directory above it. Adding a file or folder
// (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, also through GENERIC_WRITE) puts
// nothing where the updater looks. Deleting in it (FILE_DELETE_CHILD)
// removes or renames any entry, the way to the install directory included;
// DELETE on the directory itself lets its holder rename it away, whatever
// its parent allows, and make a folder of their own under the old name
// wherever adding is allowed (every volume's root); WRITE_DAC and
// WRITE_OWNER give every other right.
inline constexpr ACCESS_MASK kAncestorRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// What no one else may hold on a link, junction or mount point on the way:
// besides replacing it, setting its reparse data (which takes a right to
// write its data or its attributes) points it elsewhere.
inline constexpr ACCESS_MASK kLinkRights = kWriteRights | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;

// Nothing when the owner is a system account and no entry of the access
// list allows anyone else one of `rights` (generic rights mapped a file's
// way; entries only handed down skipped; denials skipped; an allowing entry
// of a type not read here refuses). `path` only names the path in errors.
[[nodiscard]] Status CheckAccessList(const std::string& path, PSID owner, PACL dacl, ACCESS_MASK rights);

// The same rule for a link (kLinkRights), in a link's words: "PATH is a
// link owned by ACCOUNT", "PATH is a link that can be changed by ACCOUNT".
[[nodiscard]] Status CheckLinkAccessList(const std::string& path, PSID owner, PACL dacl);

}  // namespace korvex::install
