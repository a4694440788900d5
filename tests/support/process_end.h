// Whether a process that the test did not start itself (a grandchild) ends.
#pragma once

#include <chrono>

namespace korvex::testing {

// Polls until the process with this id is gone (on POSIX a zombie counts
// as gone: nothing of it runs); false when it still runs after `patience`.
[[nodiscard]] bool ProcessEnds(int pid, std::chrono::milliseconds patience);

}  // namespace korvex::testing
