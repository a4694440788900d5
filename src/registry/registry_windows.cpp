#include "registry/registry.h"

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"

namespace korvex::registry {
namespace {

static_assert(kKeyQueryValue == KEY_QUERY_VALUE && kKeySetValue == KEY_SET_VALUE &&
              kKeyWow64_32Key == KEY_WOW64_32KEY && kWriteDac == WRITE_DAC);

// Full access for LocalSystem and BUILTIN\Administrators, passed on to
// subkeys; protected, so the parent's readable-by-all entries stay out.
constexpr wchar_t kPrivateKeySddl[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

Result<UniqueLocalMemory> PrivateKeySecurity() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateKeySddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return Fail(Error::System(GetLastError()));
  }
  return UniqueLocalMemory(descriptor);
}

// A NUL inside a name would silently cut it short at the API and so name
// another key or value.
Status CheckNames(std::string_view keyPath, std::string_view valueName) {
  if (keyPath.find('\0') != std::string_view::npos || valueName.find('\0') != std::string_view::npos) {
    return Fail(Error::System(ERROR_INVALID_PARAMETER));
  }
  return {};
}

Result<UniqueHkey> OpenKey(std::string_view keyPath, std::uint32_t access) {
  UniqueHkey key;
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(keyPath).c_str(), 0,
                                   static_cast<REGSAM>(access | KEY_QUERY_VALUE), key.put());
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return key;
}

// Type and byte size of a value, without its data.
struct ValueInfo {
  DWORD type = REG_NONE;
  DWORD size = 0;
};

Result<ValueInfo> QueryInfo(HKEY key, const std::wstring& name) {
  ValueInfo info;
  const LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &info.type, nullptr, &info.size);
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return info;
}

// A value ready to be read: its open key, wide name, type and size.
struct OpenValue {
  UniqueHkey key;
  std::wstring name;
  ValueInfo info;
};

Result<OpenValue> Open(std::string_view keyPath, std::string_view valueName, std::uint32_t access) {
  if (auto ok = CheckNames(keyPath, valueName); !ok) return Fail(ok.error());
  auto key = OpenKey(keyPath, access);
  if (!key) return Fail(key.error());
  OpenValue value{std::move(*key), Widen(valueName), {}};
  auto info = QueryInfo(value.key.get(), value.name);
  if (!info) return Fail(info.error());
  value.info = *info;
  return value;
}

Status WriteString(HKEY key, std::string_view valueName, std::string_view value) {
  const std::wstring data = Widen(value);
  // The stored data includes the terminating NUL, as REG_SZ expects.
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  const LSTATUS rc = RegSetValueExW(key, Widen(valueName).c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return {};
}

}  // namespace

Result<std::string> GetString(std::string_view keyPath, std::string_view valueName,
                              std::uint32_t access) {
  auto value = Open(keyPath, valueName, access);
  if (!value) return Fail(value.error());
  const HKEY key = value->key.get();
  const std::wstring& name = value->name;
  ValueInfo* info = &value->info;
  // The value may be rewritten between the calls, so read until the buffer
  // holds all of it, checking the type each time.
  for (;;) {
    if (info->type != REG_SZ && info->type != REG_EXPAND_SZ) {
      return Fail(std::string(kUnexpectedTypeText));
    }
    // One spare character: the data need not end in a NUL.
    std::vector<wchar_t> buffer(info->size / sizeof(wchar_t) + 2, L'\0');
    DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    DWORD type = REG_NONE;
    const LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      info->type = type;
      info->size = size;
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(std::string(kUnexpectedTypeText));
    const std::wstring_view data(buffer.data(), size / sizeof(wchar_t));
    return Narrow(data.substr(0, data.find(L'\0')));
  }
}

Result<std::uint64_t> GetInteger(std::string_view keyPath, std::string_view valueName,
                                 std::uint32_t access) {
  auto value = Open(keyPath, valueName, access);
  if (!value) return Fail(value.error());
  const HKEY key = value->key.get();
  const std::wstring& name = value->name;
  const ValueInfo* info = &value->info;
  if (info->type != REG_DWORD && info->type != REG_QWORD) return Fail(std::string(kUnexpectedTypeText));

  unsigned char data[sizeof(std::uint64_t)] = {};
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  const LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size);
  if (rc == ERROR_MORE_DATA) return Fail("registry value \"" + std::string(valueName) + "\" is too large for its type");
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  if (type == REG_DWORD && size == sizeof(std::uint32_t)) {
    std::uint32_t number = 0;
    std::memcpy(&number, data, sizeof number);
    return number;
  }
  if (type == REG_QWORD && size == sizeof(std::uint64_t)) {
    std::uint64_t number = 0;
    std::memcpy(&number, data, sizeof number);
    return number;
  }
  if (type != REG_DWORD && type != REG_QWORD) return Fail(std::string(kUnexpectedTypeText));
  return Fail("registry value \"" + std::string(valueName) + "\" has a size that does not fit its type");
}

Status CheckKey(std::string_view keyPath, std::uint32_t access) {
  if (auto ok = CheckNames(keyPath, {}); !ok) return ok;
  auto key = OpenKey(keyPath, access);
  if (!key) return Fail(key.error());
  return {};
}

Status SetString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                 std::uint32_t access) {
  if (auto ok = CheckNames(keyPath, valueName); !ok) return ok;
  UniqueHkey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(keyPath).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               static_cast<REGSAM>(access | KEY_SET_VALUE), nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return WriteString(key.get(), valueName, value);
}

Status SetPrivateString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                        std::uint32_t access) {
  if (auto ok = CheckNames(keyPath, valueName); !ok) return ok;
  auto security = PrivateKeySecurity();
  if (!security) return Fail(security.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security->get(), FALSE};
  UniqueHkey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(keyPath).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               static_cast<REGSAM>(access | KEY_SET_VALUE | WRITE_DAC), &attributes, key.put(),
                               nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  // Set it again before the value goes in, whatever the create did: an
  // existing key keeps its own security (an older version's is readable by
  // every user), and Wine gives a new key its default security regardless.
  rc = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, security->get());
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return WriteString(key.get(), valueName, value);
}

}  // namespace korvex::registry
