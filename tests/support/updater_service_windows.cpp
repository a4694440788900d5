/*
 * Works through the service control manager: stop, wait, delete, then drop the event log key, with
 * later steps running even if earlier ones past the manager fail.
 */
#include "support/updater_service_windows.h"

#include <windows.h>

#include "base/handles_windows.h"
#include "support/wait_for.h"

namespace korvex::testing {

void RemoveUpdaterServiceForGood() {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;
  UniqueScHandle service(
      OpenServiceW(manager.get(), L"Korvex Service Updater", SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service) {
    SERVICE_STATUS status{};
    // Fails for a service already stopped, which skips the wait and goes straight to deletion.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      (void)WaitFor([&] {
        return QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_STOPPED;
      });
    }
    DeleteService(service.get());
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                 L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvex Service Updater");
}

}  // namespace korvex::testing
