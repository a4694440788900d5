// Values under HKEY_LOCAL_MACHINE.
//
// Every call opens its own key and closes it before returning, so the calls
// keep no state and any thread may make them.
//
// On Windows this is the registry itself. On POSIX it is a file-backed
// stand-in under the directory named by KORVEX_REGISTRY_ROOT (default
// /etc/korvex/registry): a key is a directory (the key path split at "\"),
// a value is a file named after the value whose first line is its type
// (REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_QWORD) and the rest its data, text
// for strings and decimal for numbers; one line feed closing the data is not
// part of it. The stand-in differs from Windows in these ways:
//   - one view only: kKeyWow64_32Key (and every other access bit) is
//     accepted and ignored; the file system's permissions are the rights,
//     and a private key (SetPrivateString) is a directory of mode 0700
//     holding value files of mode 0600;
//   - names are case-sensitive, and a value and a subkey of one key cannot
//     share a name;
//   - key path elements and value names must not be "." or "..", nor contain
//     "/" or NUL (they would leave the root); the unnamed default value is
//     not supported. Such names fail with error 87.
// Failures carry the Windows error numbers on both targets: 2 for a missing
// key or value, 5 for no access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::registry {

// Access rights, with the Windows values, for portable callers.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyWow64_32Key = 0x0200;
inline constexpr std::uint32_t kWriteDac = 0x00040000;

// The product's key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kKorvexKey = "SOFTWARE\\Korvex";

// Text of a value that is neither REG_SZ nor REG_EXPAND_SZ (for GetString),
// or neither REG_DWORD nor REG_QWORD (for GetInteger).
inline constexpr std::string_view kUnexpectedTypeText = "unexpected key value type";

// The text of a REG_SZ or REG_EXPAND_SZ value, as stored: not expanded, not
// trimmed, up to the first NUL. The key is opened with access plus
// kKeyQueryValue.
[[nodiscard]] Result<std::string> GetString(std::string_view keyPath, std::string_view valueName,
                                            std::uint32_t access);

// GetString under kKorvexKey.
[[nodiscard]] Result<std::string> GetKorvexString(std::string_view valueName, std::uint32_t access);

// The number of a REG_DWORD or REG_QWORD value. The key is opened with
// access plus kKeyQueryValue.
[[nodiscard]] Result<std::uint64_t> GetInteger(std::string_view keyPath, std::string_view valueName,
                                               std::uint32_t access);

// Opens the key with access plus kKeyQueryValue and closes it again: whether
// it exists and may be read.
[[nodiscard]] Status CheckKey(std::string_view keyPath, std::uint32_t access);

// Writes value as a REG_SZ, creating the key (non-volatile) and any missing
// parent keys. The key is created or opened with access plus kKeySetValue.
[[nodiscard]] Status SetString(std::string_view keyPath, std::string_view valueName,
                               std::string_view value, std::uint32_t access);

// SetString into a key readable by SYSTEM and Administrators only: its DACL
// is protected (nothing inherited from the parent) and grants full access to
// LocalSystem and BUILTIN\Administrators, inherited by subkeys, and nothing
// to anyone else. A new key is created with that DACL, and the key, new or
// existing (made with default security, say), gets it again before the value
// is written. Missing parent keys get default security. The key is created or
// opened with access plus kKeySetValue and kWriteDac.
[[nodiscard]] Status SetPrivateString(std::string_view keyPath, std::string_view valueName,
                                      std::string_view value, std::uint32_t access);

}  // namespace korvex::registry
