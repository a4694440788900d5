// Child processes: a program with separate arguments, an optional working
// directory, standard output collected or sent to the null device (standard
// input and error always go to the null device), the exit status, and a kill
// that another thread may call while the owner waits. A kill ends the whole
// tree: the program and every process it started (on Windows its job object,
// on POSIX its process group; one that leaves the group on its own escapes).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex {

struct CommandSetup {
  std::string program;             // path of the executable, not searched in PATH
  std::vector<std::string> args;   // each passed as one argument, never split or re-parsed
  std::string working_dir;         // empty: the caller's own working directory
  bool collect_stdout = false;     // false: standard output to the null device
  std::string stderr_path;         // empty: standard error to the null device; else this file, truncated
  // Standard output and error are the caller's own (the null device where
  // it has none), unless collect_stdout or stderr_path says otherwise.
  bool share_output = false;
  // For a program that listens with StopSignals: Terminate then asks it to
  // end. On Windows the child is handed an event of its own (named to it
  // by kStopEventVariable in its environment, base/stop_signals.h), which
  // Terminate sets; without this, Terminate there is Kill. On POSIX it
  // changes nothing: Terminate is SIGTERM either way.
  bool stoppable = false;
};

// A time limit with a grace: at the limit the command is asked to end
// (Terminate), and killed with its tree only when it has not ended within
// the grace. A zero grace kills at the limit.
struct TimeLimit {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds grace{0};
};

// One run of a program. Start once, Wait once; Kill at any time from any
// thread. The process handle stays owned until destruction, so a Kill after
// the process ended never reaches another process. Destroying a command that
// was started but not waited for kills its tree and reaps its process; on
// Windows, destroying any command also ends what is left of its tree.
class Command {
 public:
  explicit Command(CommandSetup setup);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const CommandSetup& setup() const { return setup_; }

  // Starts the process. Fails when the program cannot be started (missing,
  // not executable, working directory missing): "\"<program>\" could not be
  // started: <cause>", with the cause's Windows error number (2 for a
  // missing program on both targets).
  [[nodiscard]] Status Start();
  // Waits for the end (no time limit) and gives the exit status: the exit
  // code on Windows; on POSIX the exit status, or 128 + the signal number
  // for a process ended by a signal. With collect_stdout, the whole output
  // is then in output(), so the wait lasts as long as any process of the
  // tree holds the output open. A second call gives the same status again.
  [[nodiscard]] Result<int> Wait();
  // Forcibly ends the process and everything it started; Wait then gives a
  // non-zero status (1 on Windows, 128 + SIGKILL on POSIX) and its reading
  // of the output ends. Fails when it never started or has already ended
  // (waited for, or on Windows ended with nothing of its tree left).
  [[nodiscard]] Status Kill();
  // Asks the process to end, for one that ends its own work when asked:
  // SIGTERM to the process alone on POSIX; on Windows the stop event of a
  // stoppable command, and for any other, which Windows gives no such
  // request, Kill. Fails as Kill does.
  [[nodiscard]] Status Terminate();
  // Whether Start succeeded.
  [[nodiscard]] bool started() const;
  // The collected standard output (after Wait).
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  friend Result<int> WaitCommandFor(Command& command, TimeLimit limit, std::string_view name,
                                    std::stop_token stop);
  struct Impl;
  CommandSetup setup_;
  std::string output_;
  std::unique_ptr<Impl> impl_;
};

// Start and Wait in one call: the exit status, or why it could not run.
[[nodiscard]] Result<int> RunCommand(Command& command);

// Start and Wait with a time limit: the tree is killed when it has not
// ended by then. The exit status, or why it could not run or did not end
// ("\"<program>\" did not end within 60s and was killed", an error that
// Is(kErrorTimeout) and IsTimedOut()).
[[nodiscard]] Result<int> RunCommandFor(Command& command, std::chrono::milliseconds limit);

// The waiting half of RunCommandFor, for a command already started; `name`
// stands for the quoted program in the texts of a timeout and a stop. A
// stop asked for while it waits (or before) kills the tree within 50 ms and
// gives "\"<program>\" was stopped and killed", an error IsCancelled(). The
// wait is a timed wait on the process and its output that looks at the stop
// every 50 ms; no thread is made.
[[nodiscard]] Result<int> WaitCommandFor(Command& command, std::chrono::milliseconds limit,
                                         std::string_view name = {}, std::stop_token stop = {});

// WaitCommandFor with a TimeLimit; the time-out's text and category are the
// same, whether the command ended when asked or was killed.
[[nodiscard]] Result<int> WaitCommandFor(Command& command, TimeLimit limit, std::string_view name = {},
                                         std::stop_token stop = {});

// For a process started as a Command by another that does its work: ends it
// with the process that started it, however that one ends. POSIX: the
// parent's death signal (SIGKILL); Windows: nothing to do, as the
// command's job ends with its last handle.
void EndWithStarter();

// The id of the running process.
[[nodiscard]] int CurrentProcessId();

// Whether a process with this id exists now. A process the system cannot
// tell about (no right to ask) counts as running; on POSIX so does a zombie.
[[nodiscard]] bool ProcessRuns(int pid);

// The command line Windows programs parse back into these arguments
// (quoting of the Microsoft C runtime). Portable so both targets test it.
[[nodiscard]] std::string BuildWindowsCommandLine(const std::string& program,
                                                  const std::vector<std::string>& args);

}  // namespace korvex
