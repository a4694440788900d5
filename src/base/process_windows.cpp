// CreateProcessW with an explicit handle list: the child inherits exactly
// its standard handles, even while other threads start processes of their own.
// Each command runs in a job object of its own, so that a kill ends whatever
// the program started too.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/handles_windows.h"
#include "base/unicode_windows.h"

#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
// Windows 10 and later; the headers show it only to builds for them.
#define PROC_THREAD_ATTRIBUTE_JOB_LIST ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)
#endif

namespace korvex {
namespace {

// Exit code of a process ended by Kill.
constexpr UINT kKilledExitCode = 1;

Error StartFailure(const CommandSetup& setup, Error cause) {
  return Error::Wrap("\"" + setup.program + "\" could not be started", std::move(cause));
}

Error LastStartFailure(const CommandSetup& setup, std::string_view what) {
  return StartFailure(setup, Error::Wrap(what, Error::System(GetLastError())));
}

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

struct Command::Impl {
  std::mutex mutex;  // guards everything below against a concurrent Kill
  UniqueHandleW process;
  // The process's job; empty when it could not be put in one. Closing it
  // ends what is left of the tree.
  UniqueHandleW job;
  bool started = false;
  bool ended = false;
  bool waited = false;
  int status = 0;
  UniqueHandleW stdout_read;
};

Command::Command(CommandSetup setup) : setup_(std::move(setup)), impl_(std::make_unique<Impl>()) {}

Command::~Command() {
  // Nobody else holds the command now, so no lock.
  if (impl_->started && !impl_->ended) {
    if (impl_->job) {
      TerminateJobObject(impl_->job.get(), kKilledExitCode);
    } else {
      TerminateProcess(impl_->process.get(), kKilledExitCode);
    }
    WaitForSingleObject(impl_->process.get(), INFINITE);
  }
  // The job's handle closes after this: anything of the tree still left ends.
}

Status Command::Start() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return Fail("\"" + setup_.program + "\" was already started");
  }

  // Made without inheritance; only what the child gets is switched to
  // inheritable, and the handle list below names exactly that.
  UniqueHandleW null_device;
  {
    const HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastStartFailure(setup_, "NUL"));
    null_device.reset(h);
  }
  UniqueHandleW out_read;
  UniqueHandleW out_write;
  if (setup_.collect_stdout) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return Fail(LastStartFailure(setup_, "CreatePipe"));
    out_read.reset(read_end);
    out_write.reset(write_end);
  }
  UniqueHandleW err_file;
  if (!setup_.stderr_path.empty()) {
    const HANDLE h = CreateFileW(Widen(setup_.stderr_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastStartFailure(setup_, setup_.stderr_path));
    err_file.reset(h);
  }
  // Copies of our own standard handles, inheritable, leaving the originals
  // as they are; none where the process has none (a service).
  UniqueHandleW own_out;
  UniqueHandleW own_err;
  if (setup_.share_output) {
    own_out = DuplicateOwn(STD_OUTPUT_HANDLE);
    own_err = DuplicateOwn(STD_ERROR_HANDLE);
  }
  std::vector<HANDLE> inherited{null_device.get()};
  if (out_write) inherited.push_back(out_write.get());
  if (err_file) inherited.push_back(err_file.get());
  if (own_out) inherited.push_back(own_out.get());
  if (own_err) inherited.push_back(own_err.get());
  for (const HANDLE h : inherited) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return Fail(LastStartFailure(setup_, "SetHandleInformation"));
    }
  }

  // Made before the process, so that a failure here starts nothing.
  UniqueHandleW job = MakeKillOnCloseJob();
  if (!job) return Fail(LastStartFailure(setup_, "CreateJobObject"));
  // The process is born in its job: it is never outside it, not even for a
  // moment in which the updater could be killed. (Created suspended and put
  // in the job afterwards, a kill in between would leave it suspended for
  // ever, holding the agent's binary.)
  HANDLE job_list[] = {job.get()};
  AttributeList attributes;
  if (!attributes.Init(2)) return Fail(LastStartFailure(setup_, "InitializeProcThreadAttributeList"));
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(LastStartFailure(setup_, "UpdateProcThreadAttribute"));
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
  const std::wstring application = Widen(setup_.program);
  std::wstring command_line = Widen(BuildWindowsCommandLine(setup_.program, setup_.args));
  const std::wstring working_dir = Widen(setup_.working_dir);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo, &info)) {
    return Fail(StartFailure(setup_, Error::System(GetLastError())));
  }
  UniqueHandleW thread(info.hThread);
  UniqueHandleW process(info.hProcess);
  // A system without nested jobs (Windows 7) refuses a second job for a
  // process already in one: a kill then ends the process alone.
  if (!born_in_job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  // Only the child may hold the write end, or reading never ends.
  out_write.reset();

  std::lock_guard lock(impl_->mutex);
  impl_->process = std::move(process);
  impl_->job = std::move(job);
  impl_->stdout_read = std::move(out_read);
  impl_->started = true;
  return {};
}

Result<int> Command::Wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) return Fail("\"" + setup_.program + "\" was not started");
    if (impl_->waited) return impl_->status;
  }
  // Read to the end first: a child blocked on a full pipe would never exit.
  std::optional<Error> read_error;
  if (impl_->stdout_read) {
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(impl_->stdout_read.get(), buffer, sizeof buffer, &n, nullptr)) {
        const DWORD code = GetLastError();
        // The child's end closed: all output is in.
        if (code != ERROR_BROKEN_PIPE) {
          read_error = Error::Wrap("reading the output of \"" + setup_.program + "\"", Error::System(code));
        }
        break;
      }
      output_.append(buffer, n);
    }
    impl_->stdout_read.reset();
  }
  // The handle stays open until destruction, so waiting needs no lock.
  const HANDLE process = impl_->process.get();
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return Fail(Error::Wrap("waiting for \"" + setup_.program + "\"", Error::System(GetLastError())));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return Fail(Error::Wrap("exit code of \"" + setup_.program + "\"", Error::System(GetLastError())));
  }
  std::lock_guard lock(impl_->mutex);
  impl_->ended = true;
  impl_->waited = true;
  impl_->status = static_cast<int>(code);
  if (read_error) return Fail(std::move(*read_error));
  return impl_->status;
}

Status Command::Kill() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->started) return Fail("\"" + setup_.program + "\" was never started");
  const std::string ended = "\"" + setup_.program + "\" has already ended";
  if (impl_->ended) return Fail(ended);
  if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) {
    // What it started may still run, and hold the output pipe.
    if (!impl_->job || !JobHasProcesses(impl_->job.get())) return Fail(ended);
  }
  const BOOL killed = impl_->job ? TerminateJobObject(impl_->job.get(), kKilledExitCode)
                                 : TerminateProcess(impl_->process.get(), kKilledExitCode);
  if (!killed) return Fail(Error::Wrap("killing \"" + setup_.program + "\"", Error::System(GetLastError())));
  return {};
}

Status Command::Terminate() { return Kill(); }

bool Command::started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started;
}

}  // namespace korvex
