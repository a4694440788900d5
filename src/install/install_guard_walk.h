// The platform's share of the install guard's walk down a path
// (install_guard.cpp): how a component is opened as itself, judged, and
// followed when it is a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"

namespace korvex::install::walk {

// What a component is to the path checked.
enum class Role {
  kAncestor,   // a directory above the install directory: others may add to it
  kDirectory,  // the install directory, or one between it and the program
  kProgram,    // what runs
};

// A path as its root ("/", "C:\", "\\host\share\") and the names below it.
// With an empty root, names relative to the directory of a link.
struct Place {
  std::string root;
  std::vector<std::string> names;
};

// The absolute, cleaned form of the path, split.
[[nodiscard]] Result<Place> Locate(const std::string& path);

// The path of `name` in the directory `dir`.
[[nodiscard]] std::string Below(const std::string& dir, const std::string& name);

struct Entry {
  NativeFile handle;
  bool missing = false;  // no such entry: nothing below it exists either
  bool link = false;     // it leads elsewhere: a symbolic link, junction or mount point
};

// Opens `path` as itself, never through a link it is. `parent` is the open
// directory it lies in and `name` its name there (invalid and empty for a
// root). What runs is opened so that no one can write it meanwhile.
[[nodiscard]] Result<Entry> Open(const std::string& path, std::intptr_t parent, const std::string& name, Role role);

// The rule for what is not a link, by its role, on the open `handle`.
[[nodiscard]] Status Judge(const std::string& path, std::intptr_t handle, Role role);

// The rule for a link: the system's accounts own it and no one else may
// change it ("PATH is a link owned by ACCOUNT"). Its directory was judged on
// the way to it.
[[nodiscard]] Status JudgeLink(const std::string& path, std::intptr_t handle);

// Where the link leads; nothing when that does not exist.
[[nodiscard]] Result<std::optional<Place>> Target(const std::string& path, std::intptr_t handle);

}  // namespace korvex::install::walk
