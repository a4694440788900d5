// The service as the service control manager holds it: install, uninstall,
// start, stop, its state, and how long the system waits for a stop.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "base/handles_windows.h"
#include "base/self.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "log/logger.h"
#include "service/service_internal_windows.h"

namespace korvex::service {
namespace detail {
namespace {

constexpr DWORD kQueryManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
constexpr DWORD kControlServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
// "-status" only reads: an account without start or stop rights must still
// see a running service as running.
constexpr DWORD kStatusServiceAccess = SERVICE_QUERY_STATUS;

constexpr std::chrono::milliseconds kStopPollInterval{50};
constexpr std::chrono::milliseconds kKillTimeoutGrace{100};

Result<UniqueScHandle> OpenManager(DWORD access) {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return LastError();
  return manager;
}

Result<UniqueScHandle> OpenForControl(SC_HANDLE manager, const std::wstring& name) {
  UniqueScHandle service(OpenServiceW(manager, name.c_str(), kControlServiceAccess));
  if (!service) return LastError();
  return service;
}

// The service control manager splits the binary path at the first blank
// unless it is quoted.
std::wstring BinaryPathName(const std::wstring& executable) {
  if (executable.find_first_of(L" \t") == std::wstring::npos) return executable;
  return L"\"" + executable + L"\"";
}

std::string NotStoppedWithin(std::chrono::milliseconds patience) {
  std::string seconds = std::to_string(patience.count() / 1000);
  if (const auto rest = patience.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    seconds += "." + fraction;
  }
  return "the service did not stop within " + seconds + "s";
}

// Asks the service to stop (unless it already is stopping) and waits,
// within the system's own patience, until it reports stopped and its
// process has ended: after a stop nothing of it runs.
Status StopAndWait(SC_HANDLE service, bool already_stopping) {
  SERVICE_STATUS_PROCESS before{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&before), sizeof before,
                            &needed)) {
    return LastError();
  }
  // Stopped is reported before the process ends. Without the right to
  // wait for it the stop is done once reported.
  UniqueHandleW process(before.dwProcessId == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, before.dwProcessId));
  SERVICE_STATUS status{};
  if (!already_stopping && !ControlService(service, SERVICE_CONTROL_STOP, &status)) return LastError();
  const auto patience = KillTimeout();
  const auto deadline = std::chrono::steady_clock::now() + patience + kKillTimeoutGrace;
  for (;;) {
    if (!QueryServiceStatus(service, &status)) return LastError();
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    if (std::chrono::steady_clock::now() >= deadline) return Fail(NotStoppedWithin(patience));
    std::this_thread::sleep_for(kStopPollInterval);
  }
  if (process) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = static_cast<DWORD>(std::max<milliseconds::rep>(left.count(), 0));
    if (WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) {
      return Fail(NotStoppedWithin(patience));
    }
  }
  return {};
}

// The description, the delayed start and the failure actions.
Status Configure(SC_HANDLE service, const Config& config) {
  if (!config.description.empty()) {
    std::wstring description = Widen(config.description);
    SERVICE_DESCRIPTIONW info{description.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return LastError();
  }
  if (config.delayed_auto_start) {
    SERVICE_DELAYED_AUTO_START_INFO info{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) {
      const DWORD code = GetLastError();
      // Wine's service manager (8.0) does not know this information level;
      // the service then starts without the delay. Windows has known it
      // since Vista, so there the failure stands.
      if (code != ERROR_INVALID_LEVEL || !RunningUnderWine()) return Fail(Error::System(code));
      LogWarning("Delayed automatic start is not supported by Wine's service manager; " + config.name +
                 " starts without the delay");
    }
  }
  if (!config.on_failure.empty()) {
    if (config.on_failure != "restart") return Fail("unsupported failure action " + config.on_failure);
    const auto delay = config.on_failure_delay.count();
    if (delay < 0 || delay > std::numeric_limits<DWORD>::max()) {
      return Fail("failure action delay out of range: " + std::to_string(delay) + " ms");
    }
    SC_ACTION restart{SC_ACTION_RESTART, static_cast<DWORD>(delay)};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = config.on_failure_reset_period_seconds;
    actions.cActions = 1;
    actions.lpsaActions = &restart;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return LastError();
  }
  return {};
}

}  // namespace

Result<State> QueryServiceState(const std::wstring& name) {
  auto manager = OpenManager(kQueryManagerAccess);
  if (!manager) return Fail(manager.error());
  UniqueScHandle service(OpenServiceW(manager->get(), name.c_str(), kStatusServiceAccess));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Fail("the service is not installed");
    return Fail(Error::System(code));
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return LastError();
  switch (status.dwCurrentState) {
    case SERVICE_RUNNING:
    case SERVICE_START_PENDING:
      return State::kRunning;
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_PAUSED:
    case SERVICE_CONTINUE_PENDING:
      return State::kStopped;
    default:
      return Fail("unknown status " + std::to_string(status.dwCurrentState));
  }
}

Status StartInstalledService(const std::wstring& name) {
  auto manager = OpenManager(kQueryManagerAccess);
  if (!manager) return Fail(manager.error());
  auto service = OpenForControl(manager->get(), name);
  if (!service) return Fail(service.error());
  if (!StartServiceW(service->get(), 0, nullptr)) return LastError();
  return {};
}

Status StopInstalledService(const std::wstring& name) {
  auto manager = OpenManager(kQueryManagerAccess);
  if (!manager) return Fail(manager.error());
  auto service = OpenForControl(manager->get(), name);
  if (!service) return Fail(service.error());
  return StopAndWait(service->get(), /*already_stopping=*/false);
}

Status InstallService(const Config& config) {
  auto executable = korvex::ExecutablePath();
  if (!executable) return Fail(executable.error());
  auto manager = OpenManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail(manager.error());
  const std::wstring name = Widen(config.name);
  if (UniqueScHandle existing(OpenServiceW(manager->get(), name.c_str(), SERVICE_QUERY_STATUS)); existing) {
    return Fail("service " + config.name + " already exists");
  }
  const std::wstring display = Widen(config.display_name);
  const std::wstring binary = BinaryPathName(Widen(*executable));
  // No account and no password: LocalSystem.
  UniqueScHandle service(CreateServiceW(manager->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                        binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return LastError();

  Status configured = Configure(service.get(), config);
  if (configured) {
    if (auto source = SetupEventLogSource(name, Widen(*executable)); !source) {
      configured = Fail(Error::Wrap("SetupEventLogSource() failed", std::move(source.error())));
    }
  }
  // A half-configured service would start without its failure actions:
  // take it away again so a new install starts clean.
  if (!configured) DeleteService(service.get());
  return configured;
}

Status UninstallService(const Config& config) {
  auto manager = OpenManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail(manager.error());
  const std::wstring name = Widen(config.name);
  UniqueScHandle service(OpenServiceW(manager->get(), name.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Fail("service " + config.name + " is not installed");
    return Fail(Error::System(code));
  }
  // Stopped first: a service deleted while it runs goes on running. One
  // that will not stop stays registered, so that it can still be stopped.
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return LastError();
  if (status.dwCurrentState != SERVICE_STOPPED) {
    if (auto stopped = StopAndWait(service.get(), status.dwCurrentState == SERVICE_STOP_PENDING); !stopped) {
      return stopped;
    }
  }
  // The service control manager removes it once every handle to it is closed.
  if (!DeleteService(service.get())) return LastError();
  if (auto removed = RemoveEventLogSource(name); !removed) {
    return Fail(Error::Wrap("RemoveEventLogSource() failed", std::move(removed.error())));
  }
  return {};
}

}  // namespace detail

namespace {

constexpr std::chrono::milliseconds kDefaultKillTimeout{20000};

}  // namespace

// A decimal text in milliseconds.
std::chrono::milliseconds KillTimeout() {
  wchar_t text[32] = {};
  DWORD size = sizeof(text);
  const LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control",
                                  L"WaitToKillServiceTimeout", RRF_RT_REG_SZ, nullptr, text, &size);
  if (rc != ERROR_SUCCESS || text[0] == L'\0') return kDefaultKillTimeout;
  std::uint64_t ms = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (*p < L'0' || *p > L'9' || ms > std::numeric_limits<std::uint32_t>::max()) return kDefaultKillTimeout;
    ms = ms * 10 + static_cast<std::uint64_t>(*p - L'0');
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace korvex::service
