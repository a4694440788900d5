// The process's command-line arguments as UTF-8 (Windows hands them over as
// UTF-16; the narrow argv would lose characters outside the code page).
#pragma once

#include <string>
#include <vector>

namespace korvex {

// All arguments, the program's own name first.
[[nodiscard]] std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace korvex
