// The Windows host: the service control manager through the Win32 API.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/service.h"
#include "base/handles_windows.h"
#include "base/self.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "log/logger.h"
#include "service/service_common.h"

namespace korvex::service {
namespace {

constexpr std::wstring_view kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr DWORD kEventTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

constexpr DWORD kQueryManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
constexpr DWORD kControlServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
// "-status" only reads: an account without start or stop rights must still
// see a running service as running.
constexpr DWORD kStatusServiceAccess = SERVICE_QUERY_STATUS;

constexpr std::chrono::milliseconds kStopPollInterval{50};
constexpr std::chrono::milliseconds kDefaultKillTimeout{20000};
constexpr std::chrono::milliseconds kKillTimeoutGrace{100};
// Longer than any stop's grace (the supervisor's is at most 15 s) with its
// kill and final report; a stop that takes long also advances its
// checkpoint every kStopCheckpointInterval.
constexpr DWORD kPendingWaitHint = 30000;
constexpr std::chrono::milliseconds kStopCheckpointInterval{1000};

constexpr DWORD kStartFailedExitCode = 1;
constexpr DWORD kStopFailedExitCode = 2;

[[nodiscard]] std::unexpected<Error> LastError() { return Fail(Error::System(GetLastError())); }

Result<UniqueScHandle> OpenManager(DWORD access) {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return LastError();
  return manager;
}

// The service control manager splits the binary path at the first blank
// unless it is quoted.
std::wstring BinaryPathName(const std::wstring& executable) {
  if (executable.find_first_of(L" \t") == std::wstring::npos) return executable;
  return L"\"" + executable + L"\"";
}

std::wstring EventLogKey(const std::wstring& name) { return std::wstring(kEventLogKey) + name; }

Status SetRegistryValue(HKEY key, const wchar_t* value, DWORD type, const void* data, size_t size) {
  const LSTATUS rc = RegSetValueExW(key, value, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) return Fail(Error::System(static_cast<std::uint32_t>(rc)));
  return {};
}

// The event log source, its messages in `message_file` (the service's own
// executable, which carries the message table). An existing source is
// taken over: an upgrade leaves the key of the earlier version in place.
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

class ServiceRun;

// StartServiceCtrlDispatcherW's ServiceMain takes no context: the run that
// the dispatcher serves is found here.
std::atomic<ServiceRun*> g_dispatching_run{nullptr};

// The events the console control handler signals while running interactively.
std::atomic<HANDLE> g_console_interrupt{nullptr};
std::atomic<HANDLE> g_console_stopped{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;
  }
  if (HANDLE interrupt = g_console_interrupt.load()) SetEvent(interrupt);
  // Windows ends the process as soon as the handler returns from a close
  // event: give Stop its chance first, and then main its exit status (the
  // system ends the process in a while anyway).
  if (type == CTRL_CLOSE_EVENT) {
    if (HANDLE stopped = g_console_stopped.load()) {
      WaitForSingleObject(stopped, INFINITE);
      Sleep(INFINITE);
    }
  }
  return TRUE;
}

// Routes the console's interrupts to the events while it lives.
class ConsoleControlRoute {
 public:
  ConsoleControlRoute(HANDLE interrupt, HANDLE stopped) {
    g_console_interrupt.store(interrupt);
    g_console_stopped.store(stopped);
    active_ = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
    if (!active_) error_ = GetLastError();
  }
  ~ConsoleControlRoute() {
    if (active_) SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    g_console_interrupt.store(nullptr);
    g_console_stopped.store(nullptr);
  }
  ConsoleControlRoute(const ConsoleControlRoute&) = delete;
  ConsoleControlRoute& operator=(const ConsoleControlRoute&) = delete;

  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] DWORD error() const { return error_; }

 private:
  bool active_ = false;
  DWORD error_ = ERROR_SUCCESS;
};


// One run under the service control manager: ServiceMain, the control
// handler and their shared state. Shared with the thread that runs the
// dispatcher, since that thread may outlive the host: when the program
// ends by itself the service must not report stopped (the manager then
// takes the process's end for a failure and its failure actions apply), so
// the dispatcher never returns and Run returns without it.
class ServiceRun {
 public:
  ServiceRun(std::wstring name, Program& program) : name_(std::move(name)), program_(program) {}
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // The events; false when one could not be made.
  [[nodiscard]] bool Ready() const { return stop_requested_ && ended_ && dispatched_ && abandoned_; }
  [[nodiscard]] HANDLE dispatched() const { return dispatched_.get(); }
  [[nodiscard]] HANDLE abandoned() const { return abandoned_.get(); }
  // The program's own end.
  void ProgramEnded() { SetEvent(ended_.get()); }

  // On the dispatcher's thread: returns when the service reported stopped.
  void Dispatch() {
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ServiceMainThunk}, {nullptr, nullptr}};
    const BOOL done = StartServiceCtrlDispatcherW(table);
    if (!done) RecordError(Error::System(GetLastError()));
    SetEvent(dispatched_.get());
  }

  [[nodiscard]] Status Result() {
    std::lock_guard lock(mutex_);
    if (run_error_) return Fail(std::move(*run_error_));
    return {};
  }

 private:
  static void WINAPI ServiceMainThunk(DWORD, LPWSTR*) {
    if (ServiceRun* run = g_dispatching_run.load()) run->ServiceMain();
  }

  static DWORD WINAPI HandlerThunk(DWORD control, DWORD, LPVOID, LPVOID context) {
    return static_cast<ServiceRun*>(context)->Handle(control);
  }

  void ServiceMain() {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name_.c_str(), &HandlerThunk, this);
    {
      // The handler may already run on the dispatcher's thread.
      std::lock_guard lock(mutex_);
      status_handle_ = handle;
    }
    if (handle == nullptr) {
      // Without a status handle nothing can be reported; the dispatcher
      // returns once this function does.
      RecordError(Error::System(GetLastError()));
      return;
    }
    Report(SERVICE_START_PENDING, 0);
    if (auto started = program_.Start(); !started) {
      RecordError(std::move(started.error()));
      ReportStopped(kStartFailedExitCode);
      return;
    }
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    const HANDLE ends[] = {stop_requested_.get(), ended_.get()};
    if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      // Nothing reported: the process ends while the service runs. No
      // stop is taken from here on, and the program is not touched again.
      {
        std::lock_guard lock(mutex_);
        abandoning_ = true;
      }
      SetEvent(abandoned_.get());
      return;
    }
    if (auto stopped = StopShowingProgress(); !stopped) {
      RecordError(std::move(stopped.error()));
      ReportStopped(kStopFailedExitCode);
      return;
    }
    ReportStopped(0);
  }

  // The program's Stop may wait out its work's grace: meanwhile the
  // checkpoint advances, so that the manager sees a stop under way, though
  // no longer than the system's kill time-out, past which it would end the
  // process at a shutdown anyway.
  Status StopShowingProgress() {
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread ticker([&] {
      const auto until = std::chrono::steady_clock::now() + KillTimeout();
      std::unique_lock lock(mutex);
      while (!stopped.wait_for(lock, kStopCheckpointInterval, [&] { return done; }) &&
             std::chrono::steady_clock::now() < until) {
        Report(SERVICE_STOP_PENDING, 0);
      }
    });
    Status result = program_.Stop();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    stopped.notify_all();
    ticker.join();
    return result;
  }

  // Runs on the dispatcher's thread: answer at once, the work happens in
  // ServiceMain.
  DWORD Handle(DWORD control) {
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard lock(mutex_);
        SetServiceStatus(status_handle_, &status_);
        return NO_ERROR;
      }
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        {
          std::lock_guard lock(mutex_);
          if (status_.dwCurrentState != SERVICE_RUNNING || abandoning_) return NO_ERROR;
        }
        Report(SERVICE_STOP_PENDING, 0);
        SetEvent(stop_requested_.get());
        return NO_ERROR;
      }
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void Report(DWORD state, DWORD accepted) {
    std::lock_guard lock(mutex_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwServiceSpecificExitCode = 0;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? kPendingWaitHint : 0;
    SetServiceStatus(status_handle_, &status_);
  }

  // After this the process may be ended at any moment: report last.
  void ReportStopped(DWORD specific_exit_code) {
    std::lock_guard lock(mutex_);
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWin32ExitCode = specific_exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = specific_exit_code;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    SetServiceStatus(status_handle_, &status_);
  }

  void RecordError(Error error) {
    std::lock_guard lock(mutex_);
    if (!run_error_) run_error_ = std::move(error);
  }

  std::wstring name_;
  Program& program_;
  UniqueHandleW stop_requested_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // a stop control came
  UniqueHandleW ended_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};           // the program ended by itself
  UniqueHandleW dispatched_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};      // the dispatcher returned
  UniqueHandleW abandoned_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};       // ServiceMain left it running

  std::mutex mutex_;  // guards what follows: ServiceMain and the control handler
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;  // not closed: owned by the system
  SERVICE_STATUS status_{};
  bool abandoning_ = false;
  std::optional<Error> run_error_;
};

class WindowsHost final : public Host {
 public:
  WindowsHost(Config config, Program& program)
      : config_(std::move(config)), name_(Widen(config_.name)), program_(program) {}

  Result<State> QueryState() override {
    auto manager = OpenManager(kQueryManagerAccess);
    if (!manager) return Fail(manager.error());
    UniqueScHandle service(OpenServiceW(manager->get(), name_.c_str(), kStatusServiceAccess));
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

  Status Control(std::string_view action) override {
    Status done;
    if (action == "start") {
      done = StartIt();
    } else if (action == "stop") {
      done = StopIt();
    } else if (action == "restart") {
      done = StopIt();
      if (done) done = StartIt();
    } else if (action == "install") {
      done = Install();
    } else if (action == "uninstall") {
      done = Uninstall();
    } else {
      done = Fail(UnknownAction(action));
    }
    if (!done) return Fail(ControlFailure(action, config_.display_name, std::move(done.error())));
    return {};
  }

  Status Run() override { return Interactive() ? RunInteractive() : RunDispatcher(); }

 private:
  Result<UniqueScHandle> OpenForControl(SC_HANDLE manager) const {
    UniqueScHandle service(OpenServiceW(manager, name_.c_str(), kControlServiceAccess));
    if (!service) return LastError();
    return service;
  }

  Status StartIt() {
    auto manager = OpenManager(kQueryManagerAccess);
    if (!manager) return Fail(manager.error());
    auto service = OpenForControl(manager->get());
    if (!service) return Fail(service.error());
    if (!StartServiceW(service->get(), 0, nullptr)) return LastError();
    return {};
  }

  Status StopIt() {
    auto manager = OpenManager(kQueryManagerAccess);
    if (!manager) return Fail(manager.error());
    auto service = OpenForControl(manager->get());
    if (!service) return Fail(service.error());
    return StopAndWait(service->get(), /*already_stopping=*/false);
  }

  // Asks the service to stop (unless it already is stopping) and waits,
  // within the system's own patience, until it reports stopped and its
  // process has ended: after a stop nothing of it runs.
  static Status StopAndWait(SC_HANDLE service, bool already_stopping) {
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

  static std::string NotStoppedWithin(std::chrono::milliseconds patience) {
    std::string seconds = std::to_string(patience.count() / 1000);
    if (const auto rest = patience.count() % 1000; rest != 0) {
      std::string fraction = std::to_string(1000 + rest).substr(1);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      seconds += "." + fraction;
    }
    return "the service did not stop within " + seconds + "s";
  }

  Status Install() {
    auto executable = korvex::ExecutablePath();
    if (!executable) return Fail(executable.error());
    auto manager = OpenManager(SC_MANAGER_ALL_ACCESS);
    if (!manager) return Fail(manager.error());
    if (UniqueScHandle existing(OpenServiceW(manager->get(), name_.c_str(), SERVICE_QUERY_STATUS)); existing) {
      return Fail("service " + config_.name + " already exists");
    }
    const std::wstring display = Widen(config_.display_name);
    const std::wstring binary = BinaryPathName(Widen(*executable));
    // No account and no password: LocalSystem.
    UniqueScHandle service(CreateServiceW(manager->get(), name_.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                          binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return LastError();

    Status configured = Configure(service.get());
    if (configured) {
      if (auto source = SetupEventLogSource(name_, Widen(*executable)); !source) {
        configured = Fail(Error::Wrap("SetupEventLogSource() failed", std::move(source.error())));
      }
    }
    // A half-configured service would start without its failure actions:
    // take it away again so a new install starts clean.
    if (!configured) DeleteService(service.get());
    return configured;
  }

  Status Configure(SC_HANDLE service) {
    if (!config_.description.empty()) {
      std::wstring description = Widen(config_.description);
      SERVICE_DESCRIPTIONW info{description.data()};
      if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return LastError();
    }
    if (config_.delayed_auto_start) {
      SERVICE_DELAYED_AUTO_START_INFO info{TRUE};
      if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) {
        const DWORD code = GetLastError();
        // Wine's service manager (8.0) does not know this information level;
        // the service then starts without the delay. Windows has known it
        // since Vista, so there the failure stands.
        if (code != ERROR_INVALID_LEVEL || !RunningUnderWine()) return Fail(Error::System(code));
        LogWarning("Delayed automatic start is not supported by Wine's service manager; " + config_.name +
                   " starts without the delay");
      }
    }
    if (!config_.on_failure.empty()) {
      if (config_.on_failure != "restart") return Fail("unsupported failure action " + config_.on_failure);
      const auto delay = config_.on_failure_delay.count();
      if (delay < 0 || delay > std::numeric_limits<DWORD>::max()) {
        return Fail("failure action delay out of range: " + std::to_string(delay) + " ms");
      }
      SC_ACTION restart{SC_ACTION_RESTART, static_cast<DWORD>(delay)};
      SERVICE_FAILURE_ACTIONSW actions{};
      actions.dwResetPeriod = config_.on_failure_reset_period_seconds;
      actions.cActions = 1;
      actions.lpsaActions = &restart;
      if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return LastError();
    }
    return {};
  }

  Status Uninstall() {
    auto manager = OpenManager(SC_MANAGER_ALL_ACCESS);
    if (!manager) return Fail(manager.error());
    UniqueScHandle service(OpenServiceW(manager->get(), name_.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
      const DWORD code = GetLastError();
      if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Fail("service " + config_.name + " is not installed");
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
    if (auto removed = RemoveEventLogSource(name_); !removed) {
      return Fail(Error::Wrap("RemoveEventLogSource() failed", std::move(removed.error())));
    }
    return {};
  }

  Status RunInteractive() {
    UniqueHandleW interrupt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandleW stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandleW ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!interrupt || !stopped || !ended) return LastError();
    // Listening before Start, so that a Ctrl+C during Start is not lost
    // (nor ends the process without Stop).
    ConsoleControlRoute route(interrupt.get(), stopped.get());
    if (!route.active()) return Fail(Error::System(route.error()));
    program_.OnEnded([event = ended.get()] { SetEvent(event); });
    Status result = program_.Start();
    if (result) {
      // A program that ended by itself has nothing to stop.
      const HANDLE ends[] = {interrupt.get(), ended.get()};
      if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0) result = program_.Stop();
    }
    program_.OnEnded({});  // the event goes with this call
    SetEvent(stopped.get());
    return result;
  }

  Status RunDispatcher() {
    auto run = std::make_shared<ServiceRun>(name_, program_);
    if (!run->Ready()) return LastError();
    ServiceRun* expected = nullptr;
    if (!g_dispatching_run.compare_exchange_strong(expected, run.get())) {
      return Fail("a service dispatcher already runs in this process");
    }
    program_.OnEnded([run] { run->ProgramEnded(); });
    // The dispatcher on a thread of its own, so that this one can return
    // while it still serves a service that ended by itself (ServiceRun).
    std::thread dispatcher([run] { run->Dispatch(); });
    const HANDLE ends[] = {run->dispatched(), run->abandoned()};
    if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      dispatcher.detach();  // holds the run; ends with the process
      return {};
    }
    dispatcher.join();
    g_dispatching_run.store(nullptr);
    return run->Result();
  }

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
