// The run in a console, when the service control manager did not start the
// process: Ctrl+C, Ctrl+Break and the console's close stop the program.
#include <windows.h>

#include <atomic>

#include "base/handles_windows.h"
#include "service/service_internal_windows.h"

namespace korvex::service::detail {
namespace {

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

}  // namespace

Status RunInteractive(Program& program) {
  UniqueHandleW interrupt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandleW stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandleW ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!interrupt || !stopped || !ended) return LastError();
  // Listening before Start, so that a Ctrl+C during Start is not lost
  // (nor ends the process without Stop).
  ConsoleControlRoute route(interrupt.get(), stopped.get());
  if (!route.active()) return Fail(Error::System(route.error()));
  program.OnEnded([event = ended.get()] { SetEvent(event); });
  Status result = program.Start();
  if (result) {
    // A program that ended by itself has nothing to stop.
    const HANDLE ends[] = {interrupt.get(), ended.get()};
    if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0) result = program.Stop();
  }
  program.OnEnded({});  // the event goes with this call
  SetEvent(stopped.get());
  return result;
}

}  // namespace korvex::service::detail
