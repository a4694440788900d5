// The event log source in the registry: what Event Viewer reads to find the
// text of an entry that ReportEventEntry (event_report_windows) wrote.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/handles_windows.h"
#include "service/service_internal_windows.h"

namespace korvex::service::detail {
namespace {

constexpr std::wstring_view kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr DWORD kEventTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

std::wstring EventLogKey(const std::wstring& name) { return std::wstring(kEventLogKey) + name; }

Status SetRegistryValue(HKEY key, const wchar_t* value, DWORD type, const void* data, size_t size) {
  const LSTATUS rc = RegSetValueExW(key, value, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return {};
}

}  // namespace

// The service's own executable is the message file: it carries the message
// table. An existing source is taken over: an upgrade leaves the key of the
// earlier version in place.
Status SetupEventLogSource(const std::wstring& name, const std::wstring& message_file) {
  const std::wstring path = EventLogKey(name);
  UniqueHkey key;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, key.put(), &disposition);
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));

  const DWORD custom_source = 1;
  const DWORD types = kEventTypesSupported;
  // REG_SZ: the path is literal, and a "%" in it must not be expanded.
  Status written = SetRegistryValue(key.get(), L"CustomSource", REG_DWORD, &custom_source, sizeof custom_source);
  if (written) {
    written = SetRegistryValue(key.get(), L"EventMessageFile", REG_SZ, message_file.c_str(),
                               (message_file.size() + 1) * sizeof(wchar_t));
  }
  if (written) written = SetRegistryValue(key.get(), L"TypesSupported", REG_DWORD, &types, sizeof types);
  if (!written && disposition == REG_CREATED_NEW_KEY) {
    // Do not leave a half-made source that a later install would accept.
    key.reset();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  }
  return written;
}

Status RemoveEventLogSource(const std::wstring& name) {
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey(name).c_str());
  // Already gone is what was asked for.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return {};
}

}  // namespace korvex::service::detail
