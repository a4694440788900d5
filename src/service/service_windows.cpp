// The Windows host: ties together the service control manager's records
// (service_control_windows), the run it starts (service_dispatcher_windows)
// and the run in a console (service_console_windows), and tells which of
// the two runs this process is in.
#include <windows.h>
#include <tlhelp32.h>

#include <memory>
#include <optional>
#include <string>

#include "service/service.h"
#include "base/handles_windows.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "service/service_common.h"
#include "service/service_internal_windows.h"

namespace korvex::service {
namespace {

// Parent process id and the parent's executable name, from a process snapshot.
struct ParentProcess {
  DWORD pid = 0;
  std::wstring exe;
};

std::optional<ParentProcess> FindParentProcess() {
  UniqueHandleW snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  std::optional<DWORD> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (!parent) return std::nullopt;
  entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == *parent) return ParentProcess{*parent, entry.szExeFile};
  }
  return std::nullopt;
}

bool StartedByServiceManager() {
  const auto parent = FindParentProcess();
  if (!parent) return false;
  if (CompareStringOrdinal(parent->exe.c_str(), -1, L"services.exe", -1, TRUE) != CSTR_EQUAL) return false;
  // Wine runs services.exe and the services it starts in session 1, not in
  // the isolated session 0 of Windows; there the session proves nothing.
  if (RunningUnderWine()) return true;
  DWORD session = 0;
  if (!ProcessIdToSessionId(parent->pid, &session)) return false;
  return session == 0;
}

class WindowsHost final : public Host {
 public:
  WindowsHost(Config config, Program& program)
      : config_(std::move(config)), name_(Widen(config_.name)), program_(program) {}

  Result<State> QueryState() override { return detail::QueryServiceState(name_); }

  Status Control(std::string_view action) override {
    Status done;
    if (action == "start") {
      done = detail::StartInstalledService(name_);
    } else if (action == "stop") {
      done = detail::StopInstalledService(name_);
    } else if (action == "restart") {
      done = detail::StopInstalledService(name_);
      if (done) done = detail::StartInstalledService(name_);
    } else if (action == "install") {
      done = detail::InstallService(config_);
    } else if (action == "uninstall") {
      done = detail::UninstallService(config_);
    } else {
      done = Fail(UnknownAction(action));
    }
    if (!done) return Fail(ControlFailure(action, config_.display_name, std::move(done.error())));
    return {};
  }

  Status Run() override {
    return Interactive() ? detail::RunInteractive(program_) : detail::RunDispatcher(name_, program_);
  }

 private:
  Config config_;
  std::wstring name_;
  Program& program_;
};

}  // namespace

Result<std::unique_ptr<Host>> CreateHost(Config config, Program& program) {
  auto checked = CheckConfig(std::move(config));
  if (!checked) return Fail(checked.error());
  return std::make_unique<WindowsHost>(std::move(*checked), program);
}

bool Interactive() {
  // The parentage of a process does not change; ask once.
  static const bool interactive = !StartedByServiceManager();
  return interactive;
}

}  // namespace korvex::service
