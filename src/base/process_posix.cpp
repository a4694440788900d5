// fork and exec. Every descriptor made here is close-on-exec, so a child
// that another thread starts at the same moment inherits none of them; the
// child gets exactly standard input, output and error. The child leads a
// process group of its own, so that a kill reaches whatever it started too.
// A wait is one poll of the output pipe, a pidfd of the child (the kernel
// says through it when the child has ended) and an eventfd that wakes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd_posix.h"
#include "base/process.h"
#include "base/process_platform.h"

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

Error ErrnoFailure(std::string_view what, int error) { return Error(std::string(what) + ": " + ErrnoText(error)); }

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


namespace process_platform {

struct Child {
  pid_t pid = -1;  // leads the tree's group; not reaped before Reap
  // Readable once the child has ended; none on kernels before 5.3, where
  // the wait looks for the end at short intervals instead.
  UniqueFd pidfd;
  UniqueFd output;  // the read end, non-blocking; closed at its end of file
  UniqueFd wake;    // an eventfd: readable once Wake was called
  bool exited = false;
  char buffer[64 * 1024];  // a full pipe's worth: one read per wake-up
};

void Release(Child* child) { delete child; }

namespace {

// How often a wait without a pidfd looks whether the child has ended.
constexpr int kExitPollMs = 20;

// Whether the child has ended, without reaping it: a Kill racing with the
// wait still targets our zombie and never a process that reuses the pid.
Result<bool> HasExited(const Child& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(Error(ErrnoText(errno)));
  }
  return info.si_pid == child.pid;
}

// Reads what the pipe holds now; closes it at its end or on a failure.
void Drain(Child& child, std::string& output, std::optional<Error>& read_error) {
  for (;;) {
    const ssize_t n = ::read(child.output.get(), child.buffer, sizeof child.buffer);
    if (n > 0) {
      output.append(child.buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      child.output.reset();
      return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR) {
      read_error = Error(ErrnoText(errno));
      child.output.reset();
      return;
    }
  }
}

}  // namespace

Result<ChildPtr> Spawn(const CommandSetup& setup) {
  // The child changes directory before exec, so a relative program name is
  // made absolute here: it names a file as seen from the caller.
  std::string program = setup.program;
  if (!program.empty() && program.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(ErrnoFailure("getcwd", errno));
    cwd.resize(std::strlen(cwd.c_str()));
    program = cwd + "/" + program;
  }

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device || !AboveStdio(null_device)) return Fail(ErrnoFailure("/dev/null", errno));
  UniqueFd out_read;
  UniqueFd out_write;
  if (setup.collect_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoFailure("pipe", errno));
    out_read.reset(fds[0]);
    out_write.reset(fds[1]);
    if (!AboveStdio(out_read) || !AboveStdio(out_write)) return Fail(ErrnoFailure("pipe", errno));
    // Ours alone (the child gets the write end): a wait reads what is there
    // and goes back to poll.
    if (::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) return Fail(ErrnoFailure("pipe", errno));
  }
  UniqueFd err_file;
  if (!setup.stderr_path.empty()) {
    err_file.reset(::open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!err_file || !AboveStdio(err_file)) return Fail(ErrnoFailure(setup.stderr_path, errno));
  }
  UniqueFd report_read;
  UniqueFd report_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoFailure("pipe", errno));
    report_read.reset(fds[0]);
    report_write.reset(fds[1]);
    if (!AboveStdio(report_write)) return Fail(ErrnoFailure("pipe", errno));
  }
  // Made before fork, so that a failure here starts nothing.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(ErrnoFailure("eventfd", errno));

  // Everything the child needs is made before fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(setup.args.size() + 2);
  argv.push_back(const_cast<char*>(setup.program.c_str()));
  for (const auto& arg : setup.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* dir = setup.working_dir.empty() ? nullptr : setup.working_dir.c_str();
  const int out = setup.collect_stdout ? out_write.get() : setup.share_output ? STDOUT_FILENO : null_device.get();
  const int err = err_file ? err_file.get() : setup.share_output ? STDERR_FILENO : null_device.get();

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoFailure("fork", errno));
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
    return Fail(ChildCause(setup, failure));
  }
  // End of file: exec closed the pipe, the program runs.

  ChildPtr child(new Child);
  child->pid = pid;
  // Our own unreaped child, so the number is surely its. Close-on-exec by
  // the kernel's own rule.
  child->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child->output = std::move(out_read);
  child->wake = std::move(wake);
  return child;
}

Result<WaitEnd> WaitForEnd(Child& child, std::string& output, std::optional<Error>& read_error, Deadline deadline,
                           bool wakeable) {
  for (;;) {
    if (!child.exited && !child.pidfd) {
      auto exited = HasExited(child);
      if (!exited) return Fail(exited.error());
      child.exited = *exited;
    }
    if (child.exited && !child.output) return WaitEnd::kEnded;

    pollfd fds[3];
    nfds_t count = 0;
    int output_at = -1;
    int pidfd_at = -1;
    int wake_at = -1;
    if (child.output) {
      output_at = static_cast<int>(count);
      fds[count++] = {.fd = child.output.get(), .events = POLLIN, .revents = 0};
    }
    if (!child.exited && child.pidfd) {
      pidfd_at = static_cast<int>(count);
      fds[count++] = {.fd = child.pidfd.get(), .events = POLLIN, .revents = 0};
    }
    if (wakeable) {
      wake_at = static_cast<int>(count);
      fds[count++] = {.fd = child.wake.get(), .events = POLLIN, .revents = 0};
    }
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitEnd::kDeadline;
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    if (!child.exited && !child.pidfd) timeout = timeout < 0 ? kExitPollMs : std::min(timeout, kExitPollMs);

    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(ErrnoText(errno)));
    }
    if (output_at >= 0 && fds[output_at].revents != 0) Drain(child, output, read_error);
    if (pidfd_at >= 0 && fds[pidfd_at].revents != 0) child.exited = true;
    if (wake_at >= 0 && fds[wake_at].revents != 0) return WaitEnd::kWoken;
  }
}

void Wake(Child& child) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(child.wake.get(), &one, sizeof one);
}

Result<Reached> KillTree(Child& child) {
  // The whole group: the child is not reaped before Reap, so its number
  // cannot name another group yet.
  if (::kill(-child.pid, SIGKILL) != 0) return Fail(Error(ErrnoText(errno)));
  return Reached::kDone;
}

Result<Reached> AskToEnd(Child& child) {
  if (::kill(child.pid, SIGTERM) != 0) return Fail(Error(ErrnoText(errno)));
  return Reached::kDone;
}

std::expected<int, ReapError> Reap(Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ReapError{ReapStep::kWait, Error(ErrnoText(errno))});
  }
  return DecodeStatus(status);
}

void EndUnwaited(Child& child) {
  // Not reaped yet, so the group's number is still ours.
  ::kill(-child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace process_platform
}  // namespace korvex
