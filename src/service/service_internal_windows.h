// What the files of the Windows host share. Each does one job: the
// service control manager's records (service_control_windows), the run it
// starts (service_dispatcher_windows), the run in a console
// (service_console_windows) and the event log source
// (event_source_windows); service_windows ties them into the Host.
#pragma once

#include <windows.h>

#include <expected>
#include <string>

#include "base/error.h"
#include "service/service.h"

namespace korvex::service::detail {

// The calling thread's last system error.
[[nodiscard]] inline std::unexpected<Error> LastError() { return Fail(Error::System(GetLastError())); }

// The installed service `name` as the service control manager holds it
// (service_control_windows). A stop is done once the service's process
// has ended, and fails past the system's kill time-out.
[[nodiscard]] Result<State> QueryServiceState(const std::wstring& name);
[[nodiscard]] Status StartInstalledService(const std::wstring& name);
[[nodiscard]] Status StopInstalledService(const std::wstring& name);
// Registers the running executable as the service of `config` (checked),
// with its event log source; leaves nothing registered when it fails.
[[nodiscard]] Status InstallService(const Config& config);
// Stops the service first; one that will not stop stays registered.
[[nodiscard]] Status UninstallService(const Config& config);

// Runs `program` as the service `name` under the service control manager
// (service_dispatcher_windows). One at a time in a process.
[[nodiscard]] Status RunDispatcher(const std::wstring& name, Program& program);

// Runs `program` until Ctrl+C, Ctrl+Break or the console's close, or
// until it ends by itself (service_console_windows).
[[nodiscard]] Status RunInteractive(Program& program);

// The event log source `name`, its messages in `message_file`
// (event_source_windows). Removing one that is gone succeeds.
[[nodiscard]] Status SetupEventLogSource(const std::wstring& name, const std::wstring& message_file);
[[nodiscard]] Status RemoveEventLogSource(const std::wstring& name);

}  // namespace korvex::service::detail
