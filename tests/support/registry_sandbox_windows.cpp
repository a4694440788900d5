/*
 * Works on the real HKEY_LOCAL_MACHINE, so what a test writes outlasts the process unless it is
 * deleted. Clear removes the product key from both views before and after a test; keys written
 * elsewhere stay until the test calls DeleteKey. The setters go through SetValue, text by way of
 * SetText, and pass the registry view as an access flag: 32-bit for all but SetString64View.
 * Windows status codes become assertion results through Failed.
 */
#include "support/registry_sandbox.h"

#include <windows.h>

#include <vector>

#include "base/error.h"
#include "base/handles_windows.h"
#include "base/unicode_windows.h"

namespace korvex::testing {
namespace {

constexpr std::wstring_view kProductKey = L"SOFTWARE\\Korvex";

::testing::AssertionResult Failed(std::string_view what, std::string_view key, LSTATUS rc) {
  return ::testing::AssertionFailure() << what << " HKLM\\" << key << ": "
                                       << SystemMessage(static_cast<std::uint32_t>(rc)) << " (" << rc << ")";
}

::testing::AssertionResult SetValue(std::string_view keyPath, std::string_view name, DWORD type,
                                    const void* data, std::size_t size, REGSAM view) {
  UniqueHkey key;
  // Opens the key when it exists and creates it, with missing parents, when it does not. The view
  // flag belongs in the access mask here; without it the bitness of the test process would choose
  // the view.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(keyPath).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | view, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return Failed("cannot create", keyPath, rc);
  rc = RegSetValueExW(key.get(), Widen(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                      static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) return Failed("cannot set a value in", keyPath, rc);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SetText(std::string_view keyPath, std::string_view name, DWORD type,
                                   std::string_view value, REGSAM view) {
  const std::wstring text = Widen(value);
  // The size is in bytes and includes the terminating null that string values are stored with:
  // "abc" takes (3 + 1) * 2 = 8 bytes.
  return SetValue(keyPath, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t), view);
}

// RegDeleteTreeW empties the key; RegDeleteKeyExW then removes it from the
// chosen view (RegDeleteKeyW would pick the caller's own view).
LSTATUS DeleteTree(const std::wstring& path, REGSAM view) {
  UniqueHkey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                             DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | view, key.put());
  // A missing key already is the wanted state. Clear relies on this, since on a fresh machine
  // neither view has the product key.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  // A null subkey means the contents of the opened key itself; the key stays behind, empty.
  rc = RegDeleteTreeW(key.get(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // Closed before the deletion, because Windows keeps a deleted key around until its last handle
  // is closed.
  key.reset();
  rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
  // A key that vanished since it was opened counts as deleted.
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

RegistrySandbox::RegistrySandbox() {
  // Leftovers of an earlier run that crashed before its destructor are removed here. A failure is
  // recorded without stopping the constructor, which cannot return a result.
  if (auto cleared = Clear(); !cleared) ADD_FAILURE() << cleared.message();
}

RegistrySandbox::~RegistrySandbox() {
  if (auto cleared = Clear(); !cleared) ADD_FAILURE() << cleared.message();
}

::testing::AssertionResult RegistrySandbox::Clear() {
  // The views are cleared one after the other, and the first failure ends the work with a message
  // that names its view.
  if (LSTATUS rc = DeleteTree(std::wstring(kProductKey), KEY_WOW64_32KEY); rc != ERROR_SUCCESS) {
    return Failed("cannot delete (32-bit view)", Narrow(kProductKey), rc);
  }
  if (LSTATUS rc = DeleteTree(std::wstring(kProductKey), KEY_WOW64_64KEY); rc != ERROR_SUCCESS) {
    return Failed("cannot delete (64-bit view)", Narrow(kProductKey), rc);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RegistrySandbox::SetString(std::string_view keyPath, std::string_view name,
                                                      std::string_view value) {
  return SetText(keyPath, name, REG_SZ, value, KEY_WOW64_32KEY);
}

::testing::AssertionResult RegistrySandbox::SetExpandString(std::string_view keyPath, std::string_view name,
                                                            std::string_view value) {
  return SetText(keyPath, name, REG_EXPAND_SZ, value, KEY_WOW64_32KEY);
}

::testing::AssertionResult RegistrySandbox::SetDword(std::string_view keyPath, std::string_view name,
                                                     std::uint32_t value) {
  // A local of the exact Windows type, so that the address and `sizeof data` passed on describe
  // the same 4 bytes.
  const DWORD data = value;
  return SetValue(keyPath, name, REG_DWORD, &data, sizeof data, KEY_WOW64_32KEY);
}

::testing::AssertionResult RegistrySandbox::SetQword(std::string_view keyPath, std::string_view name,
                                                     std::uint64_t value) {
  const ULONGLONG data = value;
  return SetValue(keyPath, name, REG_QWORD, &data, sizeof data, KEY_WOW64_32KEY);
}

::testing::AssertionResult RegistrySandbox::SetString64View(std::string_view keyPath, std::string_view name,
                                                            std::string_view value) {
  return SetText(keyPath, name, REG_SZ, value, KEY_WOW64_64KEY);
}

::testing::AssertionResult RegistrySandbox::DeleteKey(std::string_view keyPath) {
  // Deletes in the 32-bit view alone, so a value from SetString64View survives this call; under
  // the product key, Clear removes it later.
  if (LSTATUS rc = DeleteTree(Widen(keyPath), KEY_WOW64_32KEY); rc != ERROR_SUCCESS) {
    return Failed("cannot delete", keyPath, rc);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace korvex::testing
