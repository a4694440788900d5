// korvex-release's command line: keygen, pubkey, publish, refresh, rollout
// and halt.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace korvex::release_tool {

// Runs the command the arguments (the program's name left out) ask for and
// returns the exit status: 0 done; 1 it failed, with one line on `err`; 2 the
// command line is wrong, with one line on `err`. What a command gives (the
// public key, the published address) goes to `out`.
[[nodiscard]] int RunReleaseTool(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The help text of --help.
[[nodiscard]] std::string UsageText();

}  // namespace korvex::release_tool
