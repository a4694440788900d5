// fork and exec. Every descriptor made here is close-on-exec, so a child
// that another thread starts at the same moment inherits none of them; the
// child gets exactly standard input, output and error. The child leads a
// process group of its own, so that a kill reaches whatever it started too.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/fd_posix.h"

namespace korvex {
namespace {

// Windows numbers of the causes, so callers test them alike on both targets.
constexpr std::uint32_t kErrorBadExeFormat = 193;
constexpr std::uint32_t kErrorDirectory = 267;  // "The directory name is invalid."

// What the child reports through its pipe when it cannot exec.
enum class Step : int { kRedirect, kChdir, kExec };
struct ChildFailure {
  Step step;
  int error;
};

std::string ErrnoText(int error) { return std::strerror(error); }

Error StartFailure(const CommandSetup& setup, Error cause) {
  return Error::Wrap("\"" + setup.program + "\" could not be started", std::move(cause));
}

Error ErrnoFailure(const CommandSetup& setup, std::string_view what, int error) {
  return StartFailure(setup, Error(std::string(what) + ": " + ErrnoText(error)));
}

Error ChildCause(const CommandSetup& setup, ChildFailure failure) {
  const std::string text = ErrnoText(failure.error);
  switch (failure.step) {
    case Step::kRedirect:
      return Error("redirecting standard streams: " + text);
    case Step::kChdir:
      // Windows refuses a missing working directory with this number.
      return Error::System(kErrorDirectory, "working directory \"" + setup.working_dir + "\": " + text);
    case Step::kExec:
      break;
  }
  switch (failure.error) {
    case ENOENT: return Error::System(kErrorFileNotFound, text);
    case ENOTDIR: return Error::System(kErrorPathNotFound, text);
    case EACCES:
    case EPERM: return Error::System(kErrorAccessDenied, text);
    case ENOEXEC: return Error::System(kErrorBadExeFormat, text);
    default: return Error(text);
  }
}

// Moves a descriptor above 0..2, so the child's dup2 onto the standard
// numbers never overwrites a source it still needs (a parent started with
// closed standard streams hands those numbers out).
bool AboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Exit status as the system knows it: a signal death reads as failure.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

[[noreturn]] void ChildFails(int report, Step step) {
  const ChildFailure failure{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(int in, int out, int err, const char* dir, const char* program, char* const* argv,
                           int report) {
  // The parent's blocked signals and ignored SIGPIPE are no business of the child.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Its own group: Kill ends the whole tree, grandchildren holding the
  // output pipe included. Done before exec, so Start returns with it in place.
  ::setpgid(0, 0);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ChildFails(report, Step::kRedirect);
  }
  // Descriptors other code left inheritable are not the child's either
  // (the Windows side names its handles explicitly). Kernels before 5.11
  // lack the flag; the child then inherits them as before.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (dir != nullptr && ::chdir(dir) != 0) ChildFails(report, Step::kChdir);
  ::execv(program, argv);
  ChildFails(report, Step::kExec);
}

}  // namespace

void EndWithStarter() { (void)::prctl(PR_SET_PDEATHSIG, SIGKILL); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessRuns(int pid) {
  if (pid <= 0) return false;  // kill would reach a group, not one process
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

struct Command::Impl {
  std::mutex mutex;        // guards everything below against a concurrent Kill
  pid_t pid = -1;
  bool started = false;
  bool ended = false;      // its exit was seen: from here on the pid may be reaped
  bool waited = false;
  int status = 0;
  UniqueFd stdout_read;
};

Command::Command(CommandSetup setup) : setup_(std::move(setup)), impl_(std::make_unique<Impl>()) {}

Command::~Command() {
  // Nobody else holds the command now, so no lock.
  if (impl_->started && !impl_->ended) {
    // Not reaped yet, so the group's number is still ours.
    ::kill(-impl_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Status Command::Start() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return Fail("\"" + setup_.program + "\" was already started");
  }
  // The child changes directory before exec, so a relative program name is
  // made absolute here: it names a file as seen from the caller.
  std::string program = setup_.program;
  if (!program.empty() && program.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(ErrnoFailure(setup_, "getcwd", errno));
    cwd.resize(std::strlen(cwd.c_str()));
    program = cwd + "/" + program;
  }

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device || !AboveStdio(null_device)) return Fail(ErrnoFailure(setup_, "/dev/null", errno));
  UniqueFd out_read;
  UniqueFd out_write;
  if (setup_.collect_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoFailure(setup_, "pipe", errno));
    out_read.reset(fds[0]);
    out_write.reset(fds[1]);
    if (!AboveStdio(out_read) || !AboveStdio(out_write)) return Fail(ErrnoFailure(setup_, "pipe", errno));
  }
  UniqueFd err_file;
  if (!setup_.stderr_path.empty()) {
    err_file.reset(::open(setup_.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!err_file || !AboveStdio(err_file)) return Fail(ErrnoFailure(setup_, setup_.stderr_path, errno));
  }
  UniqueFd report_read;
  UniqueFd report_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoFailure(setup_, "pipe", errno));
    report_read.reset(fds[0]);
    report_write.reset(fds[1]);
    if (!AboveStdio(report_write)) return Fail(ErrnoFailure(setup_, "pipe", errno));
  }

  // Everything the child needs is made before fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(setup_.args.size() + 2);
  argv.push_back(const_cast<char*>(setup_.program.c_str()));
  for (const auto& arg : setup_.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* dir = setup_.working_dir.empty() ? nullptr : setup_.working_dir.c_str();
  const int out = setup_.collect_stdout ? out_write.get() : setup_.share_output ? STDOUT_FILENO : null_device.get();
  const int err = err_file ? err_file.get() : setup_.share_output ? STDERR_FILENO : null_device.get();

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoFailure(setup_, "fork", errno));
  if (pid == 0) {
    RunChild(null_device.get(), out, err, dir, program.c_str(), argv.data(), report_write.get());
  }

  // Only the child may hold the write ends, or the reads below never end.
  out_write.reset();
  report_write.reset();
  ChildFailure failure{};
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(StartFailure(setup_, ChildCause(setup_, failure)));
  }
  // End of file: exec closed the pipe, the program runs.

  std::lock_guard lock(impl_->mutex);
  impl_->pid = pid;
  impl_->started = true;
  impl_->stdout_read = std::move(out_read);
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
      const ssize_t n = ::read(impl_->stdout_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        read_error = Error("reading the output of \"" + setup_.program + "\": " + ErrnoText(errno));
        break;
      }
    }
    impl_->stdout_read.reset();
  }
  // Learn of the exit without reaping, so that a Kill racing with us still
  // targets our zombie and never a process that reuses the pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail("waiting for \"" + setup_.program + "\": " + ErrnoText(errno));
  }
  std::lock_guard lock(impl_->mutex);
  impl_->ended = true;
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("waiting for \"" + setup_.program + "\": " + ErrnoText(errno));
  }
  impl_->waited = true;
  impl_->status = DecodeStatus(status);
  if (read_error) return Fail(std::move(*read_error));
  return impl_->status;
}

Status Command::Kill() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->started) return Fail("\"" + setup_.program + "\" was never started");
  if (impl_->ended) return Fail("\"" + setup_.program + "\" has already ended");
  // The whole group: the child is not reaped before `ended`, so its number
  // cannot name another group yet.
  if (::kill(-impl_->pid, SIGKILL) != 0) {
    return Fail("killing \"" + setup_.program + "\": " + ErrnoText(errno));
  }
  return {};
}

Status Command::Terminate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->started) return Fail("\"" + setup_.program + "\" was never started");
  if (impl_->ended) return Fail("\"" + setup_.program + "\" has already ended");
  if (::kill(impl_->pid, SIGTERM) != 0) {
    return Fail("asking \"" + setup_.program + "\" to end: " + ErrnoText(errno));
  }
  return {};
}

bool Command::started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started;
}

}  // namespace korvex
