#include "support/updater_service_windows.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "base/handles_windows.h"

namespace korvex::testing {

void RemoveUpdaterServiceForGood() {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;
  UniqueScHandle service(
      OpenServiceW(manager.get(), L"Korvex Service Updater", SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service) {
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    DeleteService(service.get());
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                 L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvex Service Updater");
}

}  // namespace korvex::testing
