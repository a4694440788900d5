// The event log through the registered source; Event Viewer finds the
// message for the ID in the source's EventMessageFile.
#include <windows.h>

#include <string>

#include "base/unicode_windows.h"
#include "base/unique_handle.h"
#include "service/event_report.h"

namespace korvex::service {
namespace {

struct EventSourceTraits {
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE h) { DeregisterEventSource(h); }
};
using UniqueEventSource = UniqueHandle<HANDLE, EventSourceTraits>;

WORD TypeCode(EventType type) {
  switch (type) {
    case EventType::kInformation:
      return EVENTLOG_INFORMATION_TYPE;
    case EventType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::kError:
      return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

Status ReportEventEntry(std::string_view source, EventType type, std::uint32_t id, std::string_view text) {
  // Opened for each entry: they are few, and a source held open would tie
  // the process to an event log service that may restart.
  UniqueEventSource log(RegisterEventSourceW(nullptr, Widen(source).c_str()));
  if (!log) return Fail(Error::System(GetLastError()));
  const std::wstring wide = Widen(EventText(text));
  const wchar_t* strings[] = {wide.c_str()};
  if (!ReportEventW(log.get(), TypeCode(type), 0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr)) {
    return Fail(Error::System(GetLastError()));
  }
  return {};
}

}  // namespace korvex::service
