// The updater as its registered service: the service control manager starts
// and stops it, as an administrator's stop would.
#include <windows.h>


#include "base/handles_windows.h"
#include "support/updater_process.h"
#include "support/updater_run.h"
#include "support/updater_service_windows.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

// Has to match the name that "-service install" registers, or the service cannot be opened below.
constexpr wchar_t kServiceName[] = L"Korvex Service Updater";

// Gives 0 when the query fails. No service state has that value (SERVICE_STOPPED is 1), so a
// polling caller simply asks again; process_id is then left as it was.
DWORD CurrentState(SC_HANDLE service, DWORD* process_id = nullptr) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return 0;
  }
  if (process_id != nullptr) *process_id = status.dwProcessId;
  return status.dwCurrentState;
}

// Holds the process handle beside the service's, because the service's state alone cannot tell
// when the process is gone.
class ServiceRun final : public UpdaterProcess::Stoppable {
 public:
  ServiceRun(UniqueScHandle manager, UniqueScHandle service, UniqueHandleW process)
      : manager_(std::move(manager)), service_(std::move(service)), process_(std::move(process)) {}
  ~ServiceRun() override {
    // Both handles are closed before the removal: Windows keeps a service that is marked for
    // deletion until the last open handle to it is closed.
    service_.reset();
    manager_.reset();
    RemoveUpdaterServiceForGood();
  }

  ::testing::AssertionResult Stop() override {
    SERVICE_STATUS status{};
    // A successful call means that the stop request was delivered, not that the service has
    // stopped, hence the two waits that follow.
    if (!ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) {
      return ::testing::AssertionFailure() << "ControlService(stop): error " << GetLastError();
    }
    if (!WaitFor([&] { return CurrentState(service_.get()) == SERVICE_STOPPED; })) {
      return ::testing::AssertionFailure() << "the service did not report stopped within 60s";
    }
    // Stopped is reported before the process ends; the next run must not meet it.
    if (WaitForSingleObject(process_.get(), 60'000) != WAIT_OBJECT_0) {
      return ::testing::AssertionFailure() << "the service's process did not end within 60s of its stop";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  UniqueScHandle manager_;
  UniqueScHandle service_;
  UniqueHandleW process_;
};

}  // namespace

std::unique_ptr<UpdaterProcess::Stoppable> StartStoppableUpdater(std::string& failure) {
  // Clears a registration that an earlier run may have left, so that the install starts afresh.
  // After a successful install, each failure path below removes the registration again.
  RemoveUpdaterServiceForGood();
  const UpdaterRun install = RunUpdater({"-service", "install"});
  if (install.status != 0) {
    failure = "-service install: status " + std::to_string(install.status) + " " + install.failure + install.out;
    return nullptr;
  }
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // A manager that could not be opened gives a null service, so the one check below covers both.
  UniqueScHandle service(manager ? OpenServiceW(manager.get(), kServiceName,
                                                SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)
                                 : nullptr);
  if (!service) {
    failure = "cannot open the service: error " + std::to_string(GetLastError());
    RemoveUpdaterServiceForGood();
    return nullptr;
  }
  if (!StartServiceW(service.get(), 0, nullptr)) {
    failure = "StartService: error " + std::to_string(GetLastError());
    RemoveUpdaterServiceForGood();
    return nullptr;
  }
  DWORD process_id = 0;
  // State and process id come from the same query, so they belong together. The wait goes on until
  // the service is running and the id is set.
  const bool running =
      WaitFor([&] { return CurrentState(service.get(), &process_id) == SERVICE_RUNNING && process_id != 0; });
  // SYNCHRONIZE is the right that waiting needs. Taken while the service runs, the handle keeps
  // referring to this process even after it exits, when its id could be reused.
  UniqueHandleW process(running ? OpenProcess(SYNCHRONIZE, FALSE, process_id) : nullptr);
  if (!process) {
    failure = running ? "cannot open the service's process: error " + std::to_string(GetLastError())
                      : "the service did not report running within 60s";
    // Closed by hand, since the locals would otherwise stay open during the removal, as in
    // ~ServiceRun.
    service.reset();
    manager.reset();
    RemoveUpdaterServiceForGood();
    return nullptr;
  }
  return std::make_unique<ServiceRun>(std::move(manager), std::move(service), std::move(process));
}

}  // namespace korvex::testing
