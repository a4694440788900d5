// Starts a copy of the fake agent that shares this one's standard output,
// as a program's helper would, for the tests of killing a process tree.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::fake_agent {

// Runs `exe` with the one argument, standard output inherited; its process id.
[[nodiscard]] Result<int> StartSharingStdout(const std::string& exe, const std::string& arg);

}  // namespace korvex::fake_agent
