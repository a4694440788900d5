// The platform half of Command (process_posix.cpp, process_windows.cpp):
// a started child, its tree and its output, behind a few calls. The states,
// their checks and every text live once in process.cpp; this layer only
// does what it is asked and reports the system's cause.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace korvex::process_platform {

// One started process: its handle (kept until release, so that no call ever
// reaches another process), its tree, the read end of its output and the
// signal that wakes a wait.
struct Child;
void Release(Child* child);
struct ChildRelease {
  void operator()(Child* child) const { Release(child); }
};
using ChildPtr = std::unique_ptr<Child, ChildRelease>;

// Starts the program; the error is the cause alone, with its Windows number.
[[nodiscard]] Result<ChildPtr> Spawn(const CommandSetup& setup);

enum class WaitEnd {
  kEnded,     // the process ended and nothing holds the output open any more
  kDeadline,  // the deadline passed first
  kWoken,     // Wake was called (only for a wait that asked for it)
};
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until the process has ended and, with collected output, until no
// process of the tree holds the output open, appending what arrives to
// `output` all along (a child blocked on a full pipe never exits). A failed
// read is kept in `read_error` and the wait goes on for the process alone.
// Called by one thread at a time; Kill, AskToEnd and Wake may run meanwhile.
[[nodiscard]] Result<WaitEnd> WaitForEnd(Child& child, std::string& output, std::optional<Error>& read_error,
                                         Deadline deadline, bool wakeable);

// Wakes a wakeable wait, now or, when none runs, the next one. Any thread.
void Wake(Child& child);

enum class Reached {
  kDone,
  kNothingLeft,  // the process and its whole tree have already ended
};
// Forcibly ends the whole tree.
[[nodiscard]] Result<Reached> KillTree(Child& child);
// Asks the process to end (where the system has no such request: KillTree).
[[nodiscard]] Result<Reached> AskToEnd(Child& child);

// The exit status of a process WaitForEnd saw end; from here on the
// process's number may be reused, so no Kill may follow.
enum class ReapStep { kWait, kExitCode };
struct ReapError {
  ReapStep step;
  Error cause;
};
[[nodiscard]] std::expected<int, ReapError> Reap(Child& child);

// For a child dropped unwaited: kills its tree and reaps it.
void EndUnwaited(Child& child);

}  // namespace korvex::process_platform
