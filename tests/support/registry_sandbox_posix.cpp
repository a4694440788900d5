/*
 * Stores registry values as plain files: a key is a directory below a temporary root, and a value
 * is a file in it with a type line and a data line. The constructor creates the root and points
 * the environment variable at it; the destructor restores the variable and removes the tree. The
 * setters that can succeed differ in the type name and the text they hand to WriteValue. An empty
 * `root_` marks a failed setup: writing and deleting then fail, and Clear has nothing to remove.
 */
#include "support/registry_sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace korvex::testing {
namespace {

constexpr const char* kRootVariable = "KORVEX_REGISTRY_ROOT";

// The stand-in's directory for a key path: elements split at "\".
std::filesystem::path KeyDir(const std::string& root, std::string_view keyPath) {
  std::filesystem::path dir = root;
  // Takes one element per turn: SOFTWARE\Korvex under /tmp/r gives /tmp/r/SOFTWARE/Korvex. A cut
  // at 0 means an empty element, from a leading or doubled backslash, and adds nothing. An empty
  // key path yields the root itself.
  while (!keyPath.empty()) {
    const std::size_t cut = keyPath.find('\\');
    if (cut != 0) dir /= std::string(keyPath.substr(0, cut));
    if (cut == std::string_view::npos) break;
    keyPath.remove_prefix(cut + 1);
  }
  return dir;
}

// Writes a value file as an administrator would: the type line, the data,
// a closing line feed.
::testing::AssertionResult WriteValue(const std::string& root, std::string_view keyPath, std::string_view name,
                                      std::string_view type, std::string_view data) {
  // With an empty root the path would be relative and the file would land in the working
  // directory.
  if (root.empty()) return ::testing::AssertionFailure() << "the registry sandbox has no root";
  const std::filesystem::path dir = KeyDir(root, keyPath);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ::testing::AssertionFailure() << "cannot create " << dir << ": " << ec.message();
  const std::filesystem::path file = dir / std::string(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << type << '\n' << data << '\n';
  // Closing flushes the buffer, so the check below catches a failed write as well as a failed
  // open.
  out.close();
  if (!out) return ::testing::AssertionFailure() << "cannot write " << file;
  return ::testing::AssertionSuccess();
}

}  // namespace

RegistrySandbox::RegistrySandbox() {
  // Copied into a string at once, because the setenv below may invalidate the pointer that getenv
  // returned.
  if (const char* previous = std::getenv(kRootVariable); previous != nullptr) previous_root_ = previous;
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X in place, so the
  // string must be writable and afterwards holds the real name.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvex-registry-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a registry root from " << pattern << ": " << std::strerror(errno);
    // Never let a test fall through to the machine's real registry root.
    pattern = "/nonexistent/korvex-registry";
  } else {
    // Set on success alone, so the destructor does not try to remove the fallback path.
    root_ = pattern;
  }
  ::setenv(kRootVariable, pattern.c_str(), 1);
}

RegistrySandbox::~RegistrySandbox() {
  // The optional tells a variable that was unset, which is unset again, from one that was set but
  // empty, which gets its empty value back.
  if (previous_root_) {
    ::setenv(kRootVariable, previous_root_->c_str(), 1);
  } else {
    ::unsetenv(kRootVariable);
  }
  // A destructor cannot return the assertion result, so the failure is recorded against the
  // running test.
  if (auto cleared = Clear(); !cleared) ADD_FAILURE() << cleared.message();
}

::testing::AssertionResult RegistrySandbox::Clear() {
  if (root_.empty()) return ::testing::AssertionSuccess();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec) return ::testing::AssertionFailure() << "cannot remove " << root_ << ": " << ec.message();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RegistrySandbox::SetString(std::string_view keyPath, std::string_view name,
                                                      std::string_view value) {
  return WriteValue(root_, keyPath, name, "REG_SZ", value);
}

::testing::AssertionResult RegistrySandbox::SetExpandString(std::string_view keyPath, std::string_view name,
                                                            std::string_view value) {
  return WriteValue(root_, keyPath, name, "REG_EXPAND_SZ", value);
}

::testing::AssertionResult RegistrySandbox::SetDword(std::string_view keyPath, std::string_view name,
                                                     std::uint32_t value) {
  // Numbers are written as decimal text: 16 becomes "16", not a hexadecimal form.
  return WriteValue(root_, keyPath, name, "REG_DWORD", std::to_string(value));
}

::testing::AssertionResult RegistrySandbox::SetQword(std::string_view keyPath, std::string_view name,
                                                     std::uint64_t value) {
  return WriteValue(root_, keyPath, name, "REG_QWORD", std::to_string(value));
}

::testing::AssertionResult RegistrySandbox::SetString64View(std::string_view keyPath, std::string_view /*name*/,
                                                            std::string_view /*value*/) {
  return ::testing::AssertionFailure() << "the registry stand-in has one view; cannot write HKLM\\" << keyPath
                                       << " in a 64-bit view";
}

::testing::AssertionResult RegistrySandbox::DeleteKey(std::string_view keyPath) {
  // Matters more here than when writing: a relative path would make remove_all delete a tree below
  // the working directory.
  if (root_.empty()) return ::testing::AssertionFailure() << "the registry sandbox has no root";
  std::error_code ec;
  const std::filesystem::path dir = KeyDir(root_, keyPath);
  // remove_all sets no error for a path that does not exist, which is what makes a missing key a
  // success.
  std::filesystem::remove_all(dir, ec);
  if (ec) return ::testing::AssertionFailure() << "cannot delete " << dir << ": " << ec.message();
  return ::testing::AssertionSuccess();
}

}  // namespace korvex::testing
