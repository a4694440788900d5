// The run under the service control manager: ServiceMain, the control
// handler and the status reports, on a dispatcher thread of their own.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/handles_windows.h"
#include "service/service_internal_windows.h"

namespace korvex::service::detail {
namespace {

// Longer than any stop's grace (the supervisor's is at most 15 s) with its
// kill and final report; a stop that takes long also advances its
// checkpoint every kStopCheckpointInterval.
constexpr DWORD kPendingWaitHint = 30000;
constexpr std::chrono::milliseconds kStopCheckpointInterval{1000};

constexpr DWORD kStartFailedExitCode = 1;
constexpr DWORD kStopFailedExitCode = 2;

class ServiceRun;

// StartServiceCtrlDispatcherW's ServiceMain takes no context: the run that
// the dispatcher serves is found here.
std::atomic<ServiceRun*> g_dispatching_run{nullptr};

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

}  // namespace

Status RunDispatcher(const std::wstring& name, Program& program) {
  auto run = std::make_shared<ServiceRun>(name, program);
  if (!run->Ready()) return LastError();
  ServiceRun* expected = nullptr;
  if (!g_dispatching_run.compare_exchange_strong(expected, run.get())) {
    return Fail("a service dispatcher already runs in this process");
  }
  program.OnEnded([run] { run->ProgramEnded(); });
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

}  // namespace korvex::service::detail
