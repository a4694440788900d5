// CreateProcessW with an explicit handle list: the child inherits exactly
// its standard handles (and a stoppable one its stop event), even while
// other threads start processes of their own.
// Each command runs in a job object of its own, so that a kill ends whatever
// the program started too. The output comes through a named pipe of its
// own, whose read end is opened overlapped: an anonymous pipe cannot be
// waited on, and this way one WaitForMultipleObjects covers the read in
// flight, the process and the event that wakes the wait.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/handles_windows.h"
#include "base/process.h"
#include "base/process_platform.h"
#include "base/stop_signals.h"
#include "base/unicode_windows.h"

#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
// Windows 10 and later; the headers show it only to builds for them.
#define PROC_THREAD_ATTRIBUTE_JOB_LIST ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)
#endif

namespace korvex {
namespace {

// Exit code of a process ended by Kill.
constexpr UINT kKilledExitCode = 1;

Error LastFailure(std::string_view what) { return Error::Wrap(what, Error::System(GetLastError())); }

// Owner of an initialised attribute list.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }

  bool Init(DWORD count) {
    SIZE_T size = 0;
    // Fails by design, giving the size.
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return false;
    buffer_ = std::make_unique<unsigned char[]>(size);
    initialized_ = InitializeProcThreadAttributeList(get(), count, 0, &size) != FALSE;
    return initialized_;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get()); }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  bool initialized_ = false;
};

// A duplicate of one of our standard handles; none when there is none or it
// cannot be duplicated (the child then writes to the null device).
UniqueHandleW DuplicateOwn(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandleW();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return UniqueHandleW();
  }
  return UniqueHandleW(copy);
}

// A job that ends its processes when its last handle closes.
UniqueHandleW MakeKillOnCloseJob() {
  UniqueHandleW job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// The name of one entry of an environment block; a leading "=" belongs to
// the name (the per-drive directories, "=C:=C:\\dir").
std::wstring_view EntryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

int CompareNames(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// Our own environment with NAME=VALUE in the place of any variable of that
// name, as a block for CreateProcessW, in the order Windows keeps one in
// (by name, case-insensitively).
Result<std::wstring> EnvironmentWith(std::wstring_view name, std::wstring_view value) {
  wchar_t* const own = GetEnvironmentStringsW();
  if (own == nullptr) return Fail(LastFailure("GetEnvironmentStrings"));
  const std::wstring entry = std::wstring(name) + L"=" + std::wstring(value);
  std::wstring block;
  bool placed = false;
  for (const wchar_t* p = own; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring_view other(p);
    const int order = CompareNames(EntryName(other), name);
    if (order == CSTR_EQUAL) continue;
    if (!placed && order == CSTR_GREATER_THAN) {
      block.append(entry).push_back(L'\0');
      placed = true;
    }
    block.append(other).push_back(L'\0');
  }
  FreeEnvironmentStringsW(own);
  if (!placed) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Whether a process of the job still runs; true when that cannot be asked.
bool JobHasProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                 nullptr)) {
    return true;
  }
  return accounting.ActiveProcesses != 0;
}

}  // namespace

void EndWithStarter() {}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessRuns(int pid) {
  if (pid <= 0) return false;
  const HANDLE raw = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // The system says "invalid parameter" for an id that no process has.
  if (raw == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  UniqueHandleW process(raw);
  // A process that ended is kept while others hold its handle.
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

namespace process_platform {

constexpr DWORD kPipeBuffer = 64 * 1024;

struct Child {
  UniqueHandleW process;  // kept until release: a kill never reaches another process
  // The process's job; empty when it could not be put in one. Closing it
  // ends what is left of the tree.
  UniqueHandleW job;
  UniqueHandleW output;     // our end of the output pipe, overlapped; closed at its end
  UniqueHandleW read_done;  // set when the read in flight completes
  OVERLAPPED read{};
  bool reading = false;     // a read is in flight into `buffer`
  // As large as the pipe's: each read costs a round trip through the system.
  char buffer[kPipeBuffer];
  UniqueHandleW wake;  // manual-reset: set by Wake
  // A stoppable child's stop event (manual-reset, set by AskToEnd); the
  // child holds a copy that may only wait on it.
  UniqueHandleW stop;
  bool exited = false;
};

void Release(Child* child) {
  // The system writes into the buffer until the read is over.
  if (child->reading) {
    CancelIoEx(child->output.get(), &child->read);
    DWORD n = 0;
    GetOverlappedResult(child->output.get(), &child->read, &n, TRUE);
  }
  delete child;
}

namespace {

// A pipe for one child's output: our end overlapped, so that a wait can
// include the read in flight, the child's end plain. The name is made of
// our id, a serial and the clock. Made as the first instance, it is not
// someone else's; allowing one instance, local only, once our own client
// end is open nothing else can join it.
Status MakeOutputPipe(UniqueHandleW& read_end, UniqueHandleW& write_end) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0;; ++attempt) {
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    const std::wstring name = L"\\\\.\\pipe\\korvex-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + std::to_wstring(ticks.QuadPart);
    const HANDLE server =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                         kPipeBuffer, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
      // Taken: another one's pipe of that name. Try the next.
      if (GetLastError() == ERROR_ACCESS_DENIED && attempt < 8) continue;
      return Fail(LastFailure("CreateNamedPipe"));
    }
    read_end.reset(server);
    const HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) return Fail(LastFailure("CreateFile " + Narrow(name)));
    write_end.reset(client);
    return {};
  }
}

// The output is over: every writer closed its end, or reading failed.
void EndOutput(Child& child, DWORD code, std::optional<Error>& read_error) {
  if (code != ERROR_BROKEN_PIPE && code != ERROR_PIPE_NOT_CONNECTED) read_error = Error::System(code);
  child.output.reset();
}

void StartRead(Child& child, std::optional<Error>& read_error) {
  child.read = OVERLAPPED{};
  child.read.hEvent = child.read_done.get();
  // Done at once or later, the event is set when it is over.
  if (ReadFile(child.output.get(), child.buffer, sizeof child.buffer, nullptr, &child.read) ||
      GetLastError() == ERROR_IO_PENDING) {
    child.reading = true;
    return;
  }
  EndOutput(child, GetLastError(), read_error);
}

void FinishRead(Child& child, std::string& output, std::optional<Error>& read_error) {
  child.reading = false;
  DWORD n = 0;
  if (!GetOverlappedResult(child.output.get(), &child.read, &n, FALSE)) {
    EndOutput(child, GetLastError(), read_error);
    return;
  }
  output.append(child.buffer, n);
}

// Whether anything of the tree is left to end.
bool NothingLeft(const Child& child) {
  if (WaitForSingleObject(child.process.get(), 0) != WAIT_OBJECT_0) return false;
  // What it started may still run, and hold the output pipe.
  return !child.job || !JobHasProcesses(child.job.get());
}

}  // namespace

Result<ChildPtr> Spawn(const CommandSetup& setup) {
  // Made without inheritance; only what the child gets is switched to
  // inheritable, and the handle list below names exactly that.
  UniqueHandleW null_device;
  {
    const HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastFailure("NUL"));
    null_device.reset(h);
  }
  UniqueHandleW out_read;
  UniqueHandleW out_write;
  if (setup.collect_stdout) {
    if (auto made = MakeOutputPipe(out_read, out_write); !made) return Fail(made.error());
  }
  UniqueHandleW err_file;
  if (!setup.stderr_path.empty()) {
    const HANDLE h = CreateFileW(Widen(setup.stderr_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastFailure(setup.stderr_path));
    err_file.reset(h);
  }
  // Copies of our own standard handles, inheritable, leaving the originals
  // as they are; none where the process has none (a service).
  UniqueHandleW own_out;
  UniqueHandleW own_err;
  if (setup.share_output) {
    own_out = DuplicateOwn(STD_OUTPUT_HANDLE);
    own_err = DuplicateOwn(STD_ERROR_HANDLE);
  }
  // The child's copy of its stop event: inheritable, but only until the
  // child has it; ours is never inheritable.
  UniqueHandleW stop;
  UniqueHandleW child_stop;
  std::wstring environment;
  if (setup.stoppable) {
    stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return Fail(LastFailure("CreateEvent"));
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), stop.get(), GetCurrentProcess(), &copy, SYNCHRONIZE, TRUE, 0)) {
      return Fail(LastFailure("DuplicateHandle"));
    }
    child_stop.reset(copy);
    // An inherited handle keeps its value in the child.
    auto with_stop = EnvironmentWith(Widen(kStopEventVariable),
                                     std::to_wstring(reinterpret_cast<std::uintptr_t>(copy)));
    if (!with_stop) return Fail(with_stop.error());
    environment = std::move(*with_stop);
  }
  std::vector<HANDLE> inherited{null_device.get()};
  if (child_stop) inherited.push_back(child_stop.get());
  if (out_write) inherited.push_back(out_write.get());
  if (err_file) inherited.push_back(err_file.get());
  if (own_out) inherited.push_back(own_out.get());
  if (own_err) inherited.push_back(own_err.get());
  for (const HANDLE h : inherited) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return Fail(LastFailure("SetHandleInformation"));
    }
  }

  // Made before the process, so that a failure here starts nothing.
  UniqueHandleW job = MakeKillOnCloseJob();
  if (!job) return Fail(LastFailure("CreateJobObject"));
  UniqueHandleW wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return Fail(LastFailure("CreateEvent"));
  UniqueHandleW read_done;
  if (out_read) {
    read_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!read_done) return Fail(LastFailure("CreateEvent"));
  }
  // The process is born in its job: it is never outside it, not even for a
  // moment in which the updater could be killed. (Created suspended and put
  // in the job afterwards, a kill in between would leave it suspended for
  // ever, holding the agent's binary.)
  HANDLE job_list[] = {job.get()};
  AttributeList attributes;
  if (!attributes.Init(2)) return Fail(LastFailure("InitializeProcThreadAttributeList"));
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(LastFailure("UpdateProcThreadAttribute"));
  }
  // Before Windows 10 there is no such attribute: the process joins its job
  // just after it started.
  const bool born_in_job = UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job_list,
                                                     sizeof job_list, nullptr, nullptr) != FALSE;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = out_write ? out_write.get() : own_out ? own_out.get() : null_device.get();
  startup.StartupInfo.hStdError = err_file ? err_file.get() : own_err ? own_err.get() : null_device.get();
  startup.lpAttributeList = attributes.get();

  // The application name keeps CreateProcess from searching anywhere or
  // guessing where the program name ends.
  const std::wstring application = Widen(setup.program);
  std::wstring command_line = Widen(BuildWindowsCommandLine(setup.program, setup.args));
  const std::wstring working_dir = Widen(setup.working_dir);
  PROCESS_INFORMATION info{};
  // No block of our own: the child gets our environment as it is.
  const DWORD flags =
      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      environment.empty() ? nullptr : environment.data(),
                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo, &info)) {
    return Fail(Error::System(GetLastError()));
  }
  UniqueHandleW thread(info.hThread);
  UniqueHandleW process(info.hProcess);
  // A system without nested jobs (Windows 7) refuses a second job for a
  // process already in one: a kill then ends the process alone.
  if (!born_in_job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  // Only the child may hold the write end, or reading never ends.
  out_write.reset();
  child_stop.reset();

  ChildPtr child(new Child);
  child->process = std::move(process);
  child->job = std::move(job);
  child->output = std::move(out_read);
  child->read_done = std::move(read_done);
  child->wake = std::move(wake);
  child->stop = std::move(stop);
  return child;
}

Result<WaitEnd> WaitForEnd(Child& child, std::string& output, std::optional<Error>& read_error, Deadline deadline,
                           bool wakeable) {
  enum class Source { kWake, kProcess, kRead };
  for (;;) {
    if (child.output && !child.reading) StartRead(child, read_error);
    if (child.exited && !child.output) return WaitEnd::kEnded;

    // The lowest signalled one is reported: a wake first, then the end, so
    // that a flood of output delays neither.
    HANDLE handles[3];
    Source sources[3];
    DWORD count = 0;
    if (wakeable) {
      handles[count] = child.wake.get();
      sources[count++] = Source::kWake;
    }
    if (!child.exited) {
      handles[count] = child.process.get();
      sources[count++] = Source::kProcess;
    }
    if (child.reading) {
      handles[count] = child.read_done.get();
      sources[count++] = Source::kRead;
    }
    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitEnd::kDeadline;
      timeout = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
    }
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (woke == WAIT_TIMEOUT) continue;
    if (woke >= WAIT_OBJECT_0 + count) {
      return Fail(Error::System(woke == WAIT_FAILED ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE)));
    }
    switch (sources[woke - WAIT_OBJECT_0]) {
      case Source::kWake:
        return WaitEnd::kWoken;
      case Source::kProcess:
        child.exited = true;
        break;
      case Source::kRead:
        FinishRead(child, output, read_error);
        break;
    }
  }
}

void Wake(Child& child) { SetEvent(child.wake.get()); }

Result<Reached> KillTree(Child& child) {
  if (NothingLeft(child)) return Reached::kNothingLeft;
  const BOOL killed = child.job ? TerminateJobObject(child.job.get(), kKilledExitCode)
                                : TerminateProcess(child.process.get(), kKilledExitCode);
  if (!killed) return Fail(Error::System(GetLastError()));
  return Reached::kDone;
}

// Windows has no request to end for a program without a window: only a
// stoppable child, which listens to its event, can be asked.
Result<Reached> AskToEnd(Child& child) {
  if (!child.stop) return KillTree(child);
  if (WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) return Reached::kNothingLeft;
  if (!SetEvent(child.stop.get())) return Fail(Error::System(GetLastError()));
  return Reached::kDone;
}

std::expected<int, ReapError> Reap(Child& child) {
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) {
    return std::unexpected(ReapError{ReapStep::kExitCode, Error::System(GetLastError())});
  }
  return static_cast<int>(code);
}

void EndUnwaited(Child& child) {
  if (child.job) {
    TerminateJobObject(child.job.get(), kKilledExitCode);
  } else {
    TerminateProcess(child.process.get(), kKilledExitCode);
  }
  WaitForSingleObject(child.process.get(), INFINITE);
}

}  // namespace process_platform
}  // namespace korvex
